/*
 * Holds the explicitly set installation root under a mutex and resolves the program's directory
 * from it. Both ResolveInstallationRoot and getCurrentFilePath check that root first. Next comes
 * BKCORE_HOME, and last the directory of /proc/self/exe.
 */
#include "platform/log/current_file_path.h"

#include <unistd.h>

#include <mutex>

#include "platform/log/environment_defaults.h"
#include "platform/log/log.h"

namespace {
std::mutex g_rootMu;
std::string g_explicitRoot;  // under g_rootMu
}  // namespace

namespace bk {

void SetExplicitInstallationRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootMu);
  g_explicitRoot = root;
}

std::string ExplicitInstallationRoot() {
  std::lock_guard<std::mutex> lock(g_rootMu);
  return g_explicitRoot;
}

std::string ResolveInstallationRoot(const std::string& module, uint64_t requestId) {
  std::string root = ExplicitInstallationRoot();
  // An explicit root is returned as it is, without a "/bin/.." suffix.
  if (!root.empty()) return root;
  std::string bin;
  getCurrentFilePath(bin, module, requestId);
  return bin + "/..";
}

}  // namespace bk

void getCurrentFilePath(std::string& path, const std::string& module, const uint64_t& requestId) {
  if (std::string root = bk::ExplicitInstallationRoot(); !root.empty()) {
    path = root + "/bin";
    return;
  }
  if (std::string home = bk::EnvironmentRoot(); !home.empty()) {
    path = home + "/bin";
    return;
  }
  char buf[4096];
  // readlink writes no terminating NUL, so n is used as the length; one byte is held back.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    BK_LOG(4, module, requestId) << "cannot resolve /proc/self/exe";
    path = ".";
    return;
  }
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  // "/opt/bk/bin/tool" gives "/opt/bk/bin"; "/tool" (slash at 0) gives ""; a name with no slash
  // gives ".".
  path = (slash == std::string::npos || slash == 0) ? std::string(slash == 0 ? "" : ".")
                                                    : exe.substr(0, slash);
}
