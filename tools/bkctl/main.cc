// bkctl: drives every bkcore service from a shell.
//
// Exit status: 0 success, 1 the operation failed, 2 usage error or malformed
// input file, 3 (dispatch) no candidate node answered. The action's own
// outcome decides: a report that cannot be written fails a command that only
// reports, and is a warning after an action that took effect
// (checked_output.h). Results go to stdout, one line per failure to stderr. Library records go to
// the installation's log file, and to stderr only with -v or BKCORE_LOG_LEVEL (see log_routing.h).
#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/comm/grpc_log.h"
#include "platform/comm/openssl_exit.h"
#include "platform/log/log_proxy.h"
#include "setup/library_setup.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/log_routing.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/output/checked_output.h"

namespace bk {
const char* LibraryVersion();
}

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

// Sets the library up once, as any product does: the installation root is
// the chosen command's --root, else BKCORE_HOME, when it is a directory (a
// command that needs a root says what is wrong with one that is not; init
// creates it). The records' destinations are routed before (log_routing.h).
void SetUpTheLibrary(const std::string& rootOption) {
  bk::LibrarySetup setup;
  const std::string root = bk::cli::ChosenRoot(rootOption);
  struct stat st;
  if (!root.empty() && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    setup.installationRoot = root;
  }
  const bk::Status status = bk::SetUpLibrary(setup);
  if (!status.ok()) std::cerr << "bkctl: " << status.message() << "\n";
}

// The deepest (sub)command that the command line chose.
const CLI::App* ChosenCommand(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return ChosenCommand(*sub);
  return &app;
}

// "bkctl key rotate": the command's full name.
std::string CommandPath(const CLI::App* cmd) {
  std::string path;
  for (; cmd != nullptr; cmd = cmd->get_parent()) {
    path = (cmd->get_parent() == nullptr ? std::string("bkctl") : cmd->get_name()) +
           (path.empty() ? "" : " " + path);
  }
  return path;
}

// A parse error in bkctl's words: the argument that was not understood
// named, and where to look next.
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App* cmd = ChosenCommand(app);
  std::vector<std::string> extras = app.remaining(true);
  std::string text;
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
      text = "unknown option '" + first + "' for '" + CommandPath(cmd) + "'";
    } else if (!const_cast<CLI::App*>(cmd)->get_subcommands({}).empty()) {
      std::string names;
      for (const CLI::App* sub : const_cast<CLI::App*>(cmd)->get_subcommands({})) {
        if (!sub->get_name().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();
      }
      text = "unknown subcommand '" + first + "' of '" + CommandPath(cmd) + "' (one of: " + names +
             ")";
    } else {
      text = "unexpected argument '" + first + "' for '" + CommandPath(cmd) + "'";
    }
  } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
             std::string(e.what()).find("subcommand") != std::string::npos) {
    text = "'" + CommandPath(cmd) + "' needs a subcommand";
  } else {
    text = e.what();
  }
  return text + "\nRun '" + CommandPath(cmd) + " --help' for its usage.";
}

int Run(int argc, char** argv) {
  CLI::App app{
      "bkctl - drive the bkcore services: dispatch, LUN query, policy time, "
      "secrets and configuration"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("bkctl ") + bk::LibraryVersion());
  // Options of the tool itself (-v) are accepted after a sub-command's name.
  app.fallthrough();
  int verbose = 0;
  app.add_flag("-v,--verbose", verbose,
               "also show library records on stderr (-v info, -vv debug, -vvv trace)");
  bk::cli::Context ctx;
  bk::cli::AddAllCommands(app, ctx);

  // Runs once the arguments are parsed, before the command's callback.
  app.parse_complete_callback([&app, &verbose] {
    const CLI::App* cmd = ChosenCommand(app);
    const bool agent = cmd->get_name() == "serve" && cmd->get_parent() != nullptr &&
                       cmd->get_parent()->get_name() == "node";
    const std::string warning = bk::cli::RouteLogs(verbose, ChosenRoot(app), agent);
    if (!warning.empty()) std::cerr << "bkctl: " << warning << "\n";
    SetUpTheLibrary(ChosenRoot(app));
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::cerr << "bkctl: " << ParseErrorText(app, e) << "\n";
    return 2;
  } catch (const bk::cli::UsageError& e) {
    const std::string path = CommandPath(ChosenCommand(app));
    std::cerr << "bkctl: " << e.what() << "\nRun '" << path << " --help' for its usage.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bkctl: " << e.what() << "\n";
    return 1;
  }
  return ctx.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC may still be tearing a TLS connection down when bkctl returns.
  bk::KeepOpenSslThroughExit();
  // A closed pipe shows as EPIPE on the write, so that an action that took
  // effect still ends with its own status (checked_output.h).
  ::signal(SIGPIPE, SIG_IGN);
  bk::RouteGrpcLogs();
  int rc = Run(argc, argv);
  bk::log::Flush();
  const bk::Status closed = bk::cli::CloseStdout();
  if (closed.ok()) return rc;
  const std::string& error = closed.message();
  const std::string& effect = bk::cli::ActionEffect();
  if (!effect.empty() && rc == 0) {
    std::cerr << "bkctl: warning: " << effect
              << ", but its report could not be written to standard output (" << error << ")\n";
    return rc;
  }
  if (bk::cli::StdoutReaderGone()) {
    // The reader stopped reading (`| head`): end as any filter does.
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
  std::cerr << "bkctl: cannot write to standard output: " << error << "\n";
  return rc == 0 ? 1 : rc;
}
