// Bash completion for bkctl, generated from the CLI definition itself: every
// sub-command and every flag the parser knows, so the two cannot drift apart.
//
//   bkctl completion bash > /etc/bash_completion.d/bkctl
//
// (cmake --install puts it under share/bash-completion/completions.)
// Values are completed for a few options: --unit and -o from their choices,
// file and directory options from the file system; other values are left to
// the user. Pure function of the application; main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace bk {
namespace cli {

// The bash completion script for `app` (the program is named `program`).
std::string BashCompletion(const CLI::App& app, const std::string& program);

}  // namespace cli
}  // namespace bk
