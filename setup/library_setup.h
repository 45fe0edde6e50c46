// LibrarySetup and SetUpLibrary: how a product process sets the library up,
// as one value handed over once, instead of through environment variables.
//
//   bk::LibrarySetup setup;
//   setup.installationRoot = "/opt/product/bkcore";   // conf/, data/, keys
//   setup.logDestination = bk::LibrarySetup::LogDestination::kFile;
//   setup.logFile = "/var/log/product/bkcore.log";
//   setup.logLevel = 3;                                // warnings and errors
//   setup.routeGrpcLog = false;                        // the host keeps gRPC's log
//   if (bk::Status s = bk::SetUpLibrary(setup); !s.ok()) { /* report s.message() */ }
//
// A process that never calls SetUpLibrary (or leaves a field at its default)
// gets the documented defaults of earlier releases, so existing library users
// keep working: the root from the environment variable BKCORE_HOME, else the
// parent of the executable's directory; records to the rotating file named by
// BKCORE_LOG_FILE, else stderr; the threshold from BKCORE_LOG_LEVEL, else 2
// (info); gRPC's own log routed into the library's records when a gRPC layer
// or node agent starts. These variables are the defaults of a process that
// does not set the library up, nothing more: a product (bkctl among them)
// names its root and log here, from its own options, and no library
// component writes the environment. Library messages name the root and its
// files, never these variables. An explicit root needs no bin/ directory
// under it.
//
// Call it first, before creating a layer, an agent or a dispatcher, from one
// thread; it may be called again (later records, later root look-ups follow
// the new value). The fields are checked before anything is applied: a root
// that is not a directory or a level outside 0..5 fails (invalid-argument)
// and changes nothing. A log file that cannot be opened fails too
// (io-error); the root, level and gRPC choice are then left as they were and
// the records go to stderr (kFileAndStderr) or nowhere but an observer
// (kFile).
#pragma once

#include <string>

#include "platform/status/status.h"

namespace bk {

struct LibrarySetup {
  // The installation root: conf/bkcore.ini, data/, the key files under it.
  // Empty: BKCORE_HOME, else the executable's directory's parent.
  std::string installationRoot;

  enum class LogDestination {
    kDefault,        // BKCORE_LOG_FILE when set, else stderr
    kStderr,         // stderr only
    kFile,           // the rotating file `logFile` only
    kFileAndStderr,  // both
    kNone,           // nowhere (a record observer still sees them)
  };
  LogDestination logDestination = LogDestination::kDefault;
  std::string logFile;  // for kFile and kFileAndStderr

  // Records below this level are dropped (0 trace .. 4 error, 5 none).
  // -1: BKCORE_LOG_LEVEL, else 2.
  int logLevel = -1;

  // Whether the library may route gRPC's own log (gpr_log) into its records,
  // under module "grpc", when it starts a gRPC layer or node agent.
  bool routeGrpcLog = true;
};

// Applies `setup` to the process; the cause when a field is refused (see
// above).
Status SetUpLibrary(const LibrarySetup& setup);

}  // namespace bk
