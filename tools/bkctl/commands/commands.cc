/*
 * Registers every bkctl sub-command group on the application in the order of the help.
 */
#include "tools/bkctl/commands/commands.h"

#include "tools/bkctl/options/strict_number.h"

namespace bk {
namespace cli {

void AddAllCommands(CLI::App& app, Context& ctx) {
  AddVersionCommand(app, ctx);
  AddPolicyCommands(app, ctx);
  AddNodeCommands(app, ctx);
  AddLunCommands(app, ctx);
  AddDispatchCommands(app, ctx);
  AddSecurityCommands(app, ctx);
  AddRekeyCommands(app, ctx);
  AddDemoCommand(app, ctx);
  AddTlsCommands(app, ctx);
  AddMembersCommands(app, ctx);
  AddCompletionCommand(app, ctx);
  AddManCommand(app, ctx);
  // Runs after every group, so it reaches the number options of all the commands registered above.
  ShowRangesAsTypes(app);
}

}  // namespace cli
}  // namespace bk
