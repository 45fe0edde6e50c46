/*
 * Checks every field before applying any: a bad root or level returns at once, then the log
 * destinations are opened, and only after that succeeds are the level, the explicit root and the
 * gRPC routing choice set, so a refusal leaves those three as they were.
 */
#include "setup/library_setup.h"

#include <sys/stat.h>

#include "platform/comm/grpc_log.h"
#include "platform/log/current_file_path.h"
#include "platform/log/log_proxy.h"

namespace bk {

Status SetUpLibrary(const LibrarySetup& setup) {
  using Dest = LibrarySetup::LogDestination;
  if (!setup.installationRoot.empty()) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted as the root.
    if (::stat(setup.installationRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Status::InvalidArgument("installation root is not a directory: " +
                                     setup.installationRoot);
    }
  }
  if (setup.logLevel < -1 || setup.logLevel > 5) {
    return Status::InvalidArgument("log level must be 0..5 (or -1 for the default): " +
                                   std::to_string(setup.logLevel));
  }
  const bool wantsFile =
      setup.logDestination == Dest::kFile || setup.logDestination == Dest::kFileAndStderr;
  if (wantsFile && setup.logFile.empty()) {
    return Status::InvalidArgument("a log file destination needs a log file path");
  }
  if (setup.logDestination != Dest::kDefault) {
    const bool toStderr =
        setup.logDestination == Dest::kStderr || setup.logDestination == Dest::kFileAndStderr;
    // kStderr and kNone pass an empty path, so no file is opened; kNone also passes false, leaving
    // records to observers only.
    const Status opened = log::SetDestinations(wantsFile ? setup.logFile : std::string(), toStderr);
    if (!opened.ok()) {
      return Status(opened.code(),
                    "cannot open the log file " + setup.logFile + ": " + opened.message());
    }
  }
  if (setup.logLevel >= 0) log::SetLevel(setup.logLevel);
  SetExplicitInstallationRoot(setup.installationRoot);
  SetGrpcLogRoutingAllowed(setup.routeGrpcLog);
  return Status::Ok();
}

}  // namespace bk
