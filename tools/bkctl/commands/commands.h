// The sub-command groups of bkctl. Each Add*Commands registers its commands on
// the application; a command's callback stores its exit status in
// Context::exitCode (0 success, 1 the operation failed) and throws UsageError
// for bad arguments or input files (exit 2).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

struct Context {
  int exitCode = 0;
};

void AddVersionCommand(CLI::App& app, Context& ctx);
void AddPolicyCommands(CLI::App& app, Context& ctx);    // expire, days, window
void AddNodeCommands(CLI::App& app, Context& ctx);      // node serve
void AddLunCommands(CLI::App& app, Context& ctx);       // lun-wwn
void AddDispatchCommands(CLI::App& app, Context& ctx);  // dispatch
void AddSecurityCommands(CLI::App& app, Context& ctx);  // init, key, vault, config
void AddRekeyCommands(CLI::App& app, Context& ctx);     // rekey, history
void AddDemoCommand(CLI::App& app, Context& ctx);       // demo
void AddTlsCommands(CLI::App& app, Context& ctx);       // tls init, issue
void AddMembersCommands(CLI::App& app, Context& ctx);   // members list, watch
// completion bash; walks the whole application, so it is added last.
void AddCompletionCommand(CLI::App& app, Context& ctx);
void AddManCommand(CLI::App& app, Context& ctx);

// Every command above, in the order of the help, with the ranges of their
// number options shown as types (strict_number.h).
void AddAllCommands(CLI::App& app, Context& ctx);

}  // namespace cli
}  // namespace bk
