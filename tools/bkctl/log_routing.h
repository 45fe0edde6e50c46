// Where bkctl sends log records: quiet by default, verbose on request.
//
// Records of the library (and of gRPC, routed into the same log) go to the
// installation's log file: BKCORE_LOG_FILE when set, else <root>/log/bkcore.log
// when <root>/log is a writable directory (root: --root, else BKCORE_HOME,
// else the directory above bkctl's own), else nowhere - except for a node
// agent, whose refused TLS handshakes must be kept somewhere: its records
// then go to $XDG_STATE_HOME/bkcore/bkcore.log ($HOME/.local/state/... when
// XDG_STATE_HOME is not set). An unknown BKCORE_LOG_LEVEL (other than 0..5)
// is a usage error. The terminal shows
// them only on request: -v (threshold info), -vv (debug), -vvv (trace), or
// BKCORE_LOG_LEVEL, which sets the threshold and also shows them on stderr.
// bkctl's own messages (results on stdout, one line per failure on stderr)
// do not depend on any of this. A log file that stops taking records (full
// or read-only disk) is said once on stderr ("bkctl: logging failed: ..."),
// not once per record.
//
// gRPC's own log lines are written as bkcore records of module "grpc"
// (platform/comm/grpc_log.h); severities map to levels DEBUG 1, INFO 2,
// ERROR 4.
//
// Called from main's thread before any command runs.
#pragma once

#include <string>

namespace bk {
namespace cli {

// Chooses threshold and destinations for a run with `verbose` times -v
// against installation root `root` (empty: the library's own root). Returns
// a warning for the user, or an empty text.
// `agent`: the run is a node agent (see above). Throws UsageError for an
// unknown BKCORE_LOG_LEVEL.
std::string RouteLogs(int verbose, const std::string& root, bool agent = false);

}  // namespace cli
}  // namespace bk
