/*
 * Declares the --root option, with one shared name and help text.
 */
#include "tools/bkctl/options/root_option.h"

namespace bk {
namespace cli {

CLI::Option* AddRootOption(CLI::App* cmd, std::string* root) {
  return cmd->add_option("--root", *root, "installation root (default: BKCORE_HOME)");
}

}  // namespace cli
}  // namespace bk
