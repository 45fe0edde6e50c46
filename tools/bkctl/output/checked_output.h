// Checked output: every byte bkctl writes to stdout or to a file either
// reaches its destination or is reported. A full disk or /dev/full must never
// end in an empty file and silent success.
//
// The action's own outcome decides the exit status. A command that only
// reports (days, key status, config get...) fails (exit 1) when its report
// cannot be written. A command whose action took effect (a key rotated, keys
// retired, records seeded, a root created) records that with
// ActionTookEffect; a report that then cannot be written is a warning on
// stderr and the status stays 0, so a retrying script does not repeat the
// action. A reader that closes the pipe early (`| head`) ends a reporting
// command quietly, as SIGPIPE ends any filter.
//
// stdout is written through std::cout (which shares the C stdio buffer); its
// health is checked where long outputs would otherwise keep writing into a
// failed stream, and CloseStdout settles it at exit. Files are written with
// WriteFileAtomically (platform/fs/atomic_file.h), which checks every
// step. Main thread only: stdout is the process's.
#pragma once

#include <string>

#include "platform/status/status.h"

namespace bk {
namespace cli {

// False once a write to stdout has failed (so long outputs can stop early).
bool StdoutHealthy();

// Writes `text` to stdout and flushes it; false when that failed (the reason
// is kept for CloseStdout). For outputs that come in pieces (dispatch passes,
// long day lists).
bool WriteStdout(const std::string& text);

// Flushes and closes stdout. An io-error naming the system's cause when any
// write to it failed or the close did. Called once, at exit.
Status CloseStdout();

// True when a write to stdout failed because its reader had gone (EPIPE).
bool StdoutReaderGone();

// Records that the command's action took effect; `what` completes the
// warning "bkctl: warning: <what>, but ...". Empty until called.
void ActionTookEffect(const std::string& what);
const std::string& ActionEffect();

}  // namespace cli
}  // namespace bk
