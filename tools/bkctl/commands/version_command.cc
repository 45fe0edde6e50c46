/*
 * Registers the version subcommand, which prints "bkctl " and the library version and sets exit
 * code 0.
 */
#include <iostream>

#include "bkcore/version.h"
#include "tools/bkctl/commands/commands.h"

namespace bk {
namespace cli {
void AddVersionCommand(CLI::App& app, Context& ctx) {
  app.add_subcommand("version", "Print the bkcore version")->callback([&ctx] {
    std::cout << "bkctl " << LibraryVersion() << "\n";
    ctx.exitCode = 0;
  });
}
}  // namespace cli
}  // namespace bk
