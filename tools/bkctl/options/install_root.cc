/*
 * Picks the installation root from --root or BKCORE_HOME, normalises paths for display, and checks
 * that a root holds conf/. DisplayPathsIn rewrites the library's unresolved root inside its
 * messages into that same normalised form.
 */
#include "tools/bkctl/options/install_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs/installation_root.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

std::string DisplayPath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // absolute prefixes the current directory, and lexically_normal drops '.', '..' and doubled
  // slashes without touching the file system. For example, 'bin/..//opt/' run from /home/u becomes
  // /home/u/opt/, and the trailing slash is stripped below.
  std::string text = std::filesystem::absolute(path, ec).lexically_normal().string();
  // On an error the path is shown as given. Otherwise trailing slashes are removed, keeping a lone
  // '/'.
  if (ec || text.empty()) return path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string DisplayPathsIn(const std::string& text) {
  const std::string raw = CurrentInstallationRoot();
  const std::string shown = DisplayPath(raw);
  // There is nothing to replace when no root is set or when it already displays as stored.
  if (raw.empty() || raw == shown) return text;
  std::string out;
  size_t from = 0;
  // Each occurrence of the raw root is replaced from left to right, and the search resumes after
  // the text just replaced.
  for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, from)) {
    out.append(text, from, at - from).append(shown);
    from = at + raw.size();
  }
  return out.append(text, from, std::string::npos);
}

std::string ChosenRoot(const std::string& root) {
  if (!root.empty()) return DisplayPath(root);
  const char* home = std::getenv("BKCORE_HOME");
  // An empty BKCORE_HOME counts as unset.
  return home != nullptr && *home != '\0' ? DisplayPath(home) : std::string();
}

std::string RequiredRoot(const std::string& root) {
  const std::string chosen = ChosenRoot(root);
  if (chosen.empty()) throw UsageError("--root is required (or set BKCORE_HOME)");
  return chosen;
}

std::string UseRoot(const std::string& root, bool required) {
  const std::string chosen = required ? RequiredRoot(root) : ChosenRoot(root);
  if (chosen.empty()) return chosen;
  struct stat st;
  // conf/ must exist and be a directory; the error notes when the root came from BKCORE_HOME.
  if (::stat((chosen + "/conf").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UsageError("no installation root at '" + chosen + "' (conf/ is missing; see bkctl init)" +
                     (root.empty() ? " (from BKCORE_HOME)" : ""));
  }
  return chosen;
}

}  // namespace cli
}  // namespace bk
