// bkctl: drives every bkcore service from a shell.
//
// Exit status: 0 success, 1 the operation failed (a failed write to stdout
// included), 2 usage error or malformed input file. Results go to stdout, one
// line per failure to stderr. Library records go to the installation's log
// file, and to stderr only with -v or BKCORE_LOG_LEVEL (see log_routing.h).
#include <iostream>
#include <string>

#include "platform/comm/grpc_log.h"
#include "platform/log/log_proxy.h"
#include "tools/bkctl/checked_output.h"
#include "tools/bkctl/commands.h"
#include "tools/bkctl/log_routing.h"

namespace {

// The --root given to the chosen (sub)command, or empty.
std::string ChosenRoot(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    const CLI::Option* root = sub->get_option_no_throw("--root");
    if (root != nullptr && root->count() > 0) return root->as<std::string>();
    std::string nested = ChosenRoot(*sub);
    if (!nested.empty()) return nested;
  }
  return std::string();
}

int Run(int argc, char** argv) {
  CLI::App app{
      "bkctl - drive the bkcore services: dispatch, LUN query, policy time, "
      "secrets and configuration"};
  app.require_subcommand(1);
  // Options of the tool itself (-v) are accepted after a sub-command's name.
  app.fallthrough();
  int verbose = 0;
  app.add_flag("-v,--verbose", verbose,
               "also show library records on stderr (-v info, -vv debug, -vvv trace)");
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
  bk::cli::AddCompletionCommand(app, ctx);
  bk::cli::AddManCommand(app, ctx);

  // Runs once the arguments are parsed, before the command's callback.
  app.parse_complete_callback([&app, &verbose] {
    const std::string warning = bk::cli::RouteLogs(verbose, ChosenRoot(app));
    if (!warning.empty()) std::cerr << "bkctl: " << warning << "\n";
  });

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
  return ctx.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  bk::RouteGrpcLogs();
  int rc = Run(argc, argv);
  bk::log::Flush();
  std::string error;
  if (!bk::cli::CloseStdout(&error)) {
    std::cerr << "bkctl: cannot write to standard output: " << error << "\n";
    if (rc == 0) rc = 1;
  }
  return rc;
}
