#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
void AddDispatchCommands(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace cli
}  // namespace bk
