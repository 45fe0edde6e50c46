// The manual page of bkctl (roff, section 1), generated from the CLI
// definition itself like the bash completion: every sub-command with its
// description and every option with its value and help text, so the page
// cannot drift from the parser.
//
//   bkctl man > bkctl.1
//   bkctl man --markdown     (the command reference of docs/user-guide.md)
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

// The same definitions as Markdown: one section per command path with its
// description, arguments and a table of its options (value, default,
// meaning). Independent of the release, so that a checked-in copy stays equal
// to it until a command or an option changes.
std::string MarkdownReference(const CLI::App& app, const std::string& program);

}  // namespace cli
}  // namespace bk
