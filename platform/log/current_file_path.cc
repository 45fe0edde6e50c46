#include "platform/log/current_file_path.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/log/log.h"

void getCurrentFilePath(std::string& path, const std::string& module, const uint64_t& requestId) {
  if (const char* home = std::getenv("BKCORE_HOME"); home && *home) {
    path = std::string(home) + "/bin";
    return;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    BK_LOG(4, module, requestId) << "cannot resolve /proc/self/exe";
    path = ".";
    return;
  }
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  path = (slash == std::string::npos || slash == 0) ? std::string(slash == 0 ? "" : ".") : exe.substr(0, slash);
}
