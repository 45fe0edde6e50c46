#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
void AddRekeyCommands(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace cli
}  // namespace bk
