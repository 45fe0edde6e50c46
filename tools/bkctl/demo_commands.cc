#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
void AddDemoCommand(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace cli
}  // namespace bk
