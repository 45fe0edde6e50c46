// The --root option, declared by every command that works on an
// installation root: one name, one help text. What the value then selects
// (and how a missing one falls back to BKCORE_HOME) is install_root.h's.
//
// Main thread, while the command line is defined; cannot fail.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace bk {
namespace cli {

// Adds --root DIR to `cmd`, stored in `root`.
CLI::Option* AddRootOption(CLI::App* cmd, std::string* root);

}  // namespace cli
}  // namespace bk
