#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
void AddPolicyCommands(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace cli
}  // namespace bk
