// The manual page of bkctl (roff, section 1), generated from the CLI
// definition itself like the bash completion: every sub-command with its
// description and every option with its value and help text, so the page
// cannot drift from the parser.
//
//   bkctl man > bkctl.1
//
// (the build writes it beside bkctl and cmake --install puts it under
// share/man/man1). Pure function of the application; main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace bk {
namespace cli {

// The page for `app`, named `program`, of release `version`.
std::string ManPage(const CLI::App& app, const std::string& program, const std::string& version);

}  // namespace cli
}  // namespace bk
