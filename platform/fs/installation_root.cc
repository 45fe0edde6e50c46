#include "platform/fs/installation_root.h"

#include <cstdlib>
#include <mutex>

#include "platform/log/current_file_path.h"

namespace bk {

std::string CurrentInstallationRoot() {
  static std::mutex mu;
  static bool cached = false;
  static std::string cachedHome;
  static std::string cachedRoot;
  const char* home = std::getenv("BKCORE_HOME");
  std::string homeKey = home ? home : "";
  std::lock_guard<std::mutex> lock(mu);
  if (!cached || homeKey != cachedHome) {
    std::string dir;
    const uint64_t requestId = 0;
    getCurrentFilePath(dir, "SecuritySS", requestId);
    cachedRoot = dir + "/..";
    cachedHome = homeKey;
    cached = true;
  }
  return cachedRoot;
}

}  // namespace bk
