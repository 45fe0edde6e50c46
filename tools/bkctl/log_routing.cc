#include "tools/bkctl/log_routing.h"

#include <grpc/support/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/log/current_file_path.h"
#include "platform/log/log_proxy.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {
namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The installation's log file, or empty when the root has no writable log/.
std::string RootLogFile(std::string root) {
  root = ChosenRoot(root);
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

// The log of an agent that has no installation log: under the user's state
// directory, created (0700) when missing; empty when there is no such place.
std::string AgentLogFile() {
  std::string base;
  if (EnvSet("XDG_STATE_HOME")) {
    base = std::getenv("XDG_STATE_HOME");
  } else if (EnvSet("HOME")) {
    base = std::string(std::getenv("HOME")) + "/.local/state";
  } else {
    return std::string();
  }
  std::error_code ec;
  std::filesystem::create_directories(base + "/bkcore", ec);
  ::chmod((base + "/bkcore").c_str(), 0700);
  if (::access((base + "/bkcore").c_str(), W_OK) != 0) return std::string();
  return base + "/bkcore/bkcore.log";
}

}  // namespace

std::string RouteLogs(int verbose, const std::string& root, bool agent) {
  const bool levelFromEnv = EnvSet("BKCORE_LOG_LEVEL");
  if (levelFromEnv) {
    const std::string level = std::getenv("BKCORE_LOG_LEVEL");
    if (level.size() != 1 || level[0] < '0' || level[0] > '5') {
      throw UsageError(
          "BKCORE_LOG_LEVEL must be a decimal integer from 0 to 5 (0 trace .. 4 "
          "error, 5 off): '" +
          level + "'");
    }
  }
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

  // A log that stops taking records (full or read-only disk) is said once.
  log::SetWriteFailureReporter([](const std::string& path, const std::string& cause) {
    std::fprintf(stderr,
                 "bkctl: logging failed: cannot write the log file %s (%s); further log records "
                 "are lost\n",
                 path.c_str(), cause.c_str());
  });

  const bool explicitFile = EnvSet("BKCORE_LOG_FILE");
  std::string file = explicitFile ? std::getenv("BKCORE_LOG_FILE") : RootLogFile(root);
  if (file.empty() && agent) file = AgentLogFile();
  const Status opened = log::SetDestinations(file, toStderr);
  if (!opened.ok() && explicitFile) {
    return "cannot open the log file " + file + " (" + opened.message() + "); records are not kept";
  }
  return std::string();
}

}  // namespace cli
}  // namespace bk
