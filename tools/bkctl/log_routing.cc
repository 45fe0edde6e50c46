#include "tools/bkctl/log_routing.h"

#include <grpc/support/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/log/current_file_path.h"
#include "platform/log/log_proxy.h"

namespace bk {
namespace cli {
namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The installation's log file, or empty when the root has no writable log/.
std::string RootLogFile(std::string root) {
  if (root.empty()) {
    std::string bin;
    getCurrentFilePath(bin, "bkctl", 0);
    root = bin + "/..";
  }
  const std::string dir = root + "/log";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK) != 0) {
    return std::string();
  }
  return dir + "/bkcore.log";
}

}  // namespace

std::string RouteLogs(int verbose, const std::string& root) {
  const bool levelFromEnv = EnvSet("BKCORE_LOG_LEVEL");
  if (!levelFromEnv && verbose > 0) log::SetLevel(std::max(0, 3 - verbose));
  const bool toStderr = levelFromEnv || verbose > 0;

  // gRPC drops lines below its own verbosity before they reach us; let
  // through what our threshold keeps, unless the user chose GRPC_VERBOSITY.
  if (!EnvSet("GRPC_VERBOSITY")) {
    const int level = log::Level();
    gpr_set_log_verbosity(level <= 1   ? GPR_LOG_SEVERITY_DEBUG
                          : level == 2 ? GPR_LOG_SEVERITY_INFO
                                       : GPR_LOG_SEVERITY_ERROR);
  }

  const bool explicitFile = EnvSet("BKCORE_LOG_FILE");
  const std::string file = explicitFile ? std::getenv("BKCORE_LOG_FILE") : RootLogFile(root);
  std::string error;
  if (!log::SetDestinations(file, toStderr, &error) && explicitFile) {
    return "cannot open the log file " + file + " (" + error + "); records are not kept";
  }
  return std::string();
}

}  // namespace cli
}  // namespace bk
