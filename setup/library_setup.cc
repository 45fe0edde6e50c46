#include "setup/library_setup.h"

#include <sys/stat.h>

#include "platform/comm/grpc_log.h"
#include "platform/log/current_file_path.h"
#include "platform/log/log_proxy.h"

namespace bk {

bool SetUpLibrary(const LibrarySetup& setup, std::string* error) {
  using Dest = LibrarySetup::LogDestination;
  std::string ignored;
  if (!error) error = &ignored;
  if (!setup.installationRoot.empty()) {
    struct stat st;
    if (::stat(setup.installationRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "installation root is not a directory: " + setup.installationRoot;
      return false;
    }
  }
  if (setup.logLevel < -1 || setup.logLevel > 5) {
    *error = "log level must be 0..5 (or -1 for the default): " + std::to_string(setup.logLevel);
    return false;
  }
  const bool wantsFile =
      setup.logDestination == Dest::kFile || setup.logDestination == Dest::kFileAndStderr;
  if (wantsFile && setup.logFile.empty()) {
    *error = "a log file destination needs a log file path";
    return false;
  }
  if (setup.logDestination != Dest::kDefault) {
    const bool toStderr =
        setup.logDestination == Dest::kStderr || setup.logDestination == Dest::kFileAndStderr;
    if (!log::SetDestinations(wantsFile ? setup.logFile : std::string(), toStderr, error)) {
      return false;
    }
  }
  if (setup.logLevel >= 0) log::SetLevel(setup.logLevel);
  SetExplicitInstallationRoot(setup.installationRoot);
  SetGrpcLogRoutingAllowed(setup.routeGrpcLog);
  return true;
}

}  // namespace bk
