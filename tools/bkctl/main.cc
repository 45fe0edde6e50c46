// bkctl: drives every bkcore service from a shell.
//
// Exit status: 0 success, 1 the operation failed, 2 usage error. Results go to
// stdout, diagnostics to stderr. Library records go to stderr (or
// BKCORE_LOG_FILE); unless BKCORE_LOG_LEVEL says otherwise, bkctl shows only
// failures (level 4) so that its own output stays readable.
#include <cstdlib>
#include <iostream>

#include "platform/log/log_proxy.h"
#include "tools/bkctl/commands.h"

int main(int argc, char** argv) {
  if (!std::getenv("BKCORE_LOG_LEVEL")) bk::log::SetLevel(4);

  CLI::App app{
      "bkctl - drive the bkcore services: dispatch, LUN query, policy time, "
      "secrets and configuration"};
  app.require_subcommand(1);
  bk::cli::Context ctx;
  bk::cli::AddVersionCommand(app, ctx);
  bk::cli::AddPolicyCommands(app, ctx);
  bk::cli::AddNodeCommands(app, ctx);
  bk::cli::AddLunCommands(app, ctx);
  bk::cli::AddDispatchCommands(app, ctx);
  bk::cli::AddSecurityCommands(app, ctx);
  bk::cli::AddRekeyCommands(app, ctx);
  bk::cli::AddDemoCommand(app, ctx);
  bk::cli::AddTlsCommands(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);  // prints help or the parse error
    return rc == 0 ? 0 : 2;
  } catch (const bk::cli::UsageError& e) {
    std::cerr << "bkctl: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bkctl: " << e.what() << "\n";
    return 1;
  }
  bk::log::Flush();
  return ctx.exitCode;
}
