// Checked output: every byte bkctl writes to stdout or to a file either
// reaches its destination or turns the run into a failure (exit 1) with a
// message naming the cause. A full disk, a closed pipe or /dev/full must
// never end in an empty file and success.
//
// stdout is written through std::cout (which shares the C stdio buffer); its
// health is checked where long outputs would otherwise keep writing into a
// failed stream, and CloseStdout settles it at exit. Files are written with
// WriteFileAtomically (platform/fs/atomic_file.h), which checks every
// step. Main thread only: stdout is the process's.
#pragma once

#include <string>

namespace bk {
namespace cli {

// False once a write to stdout has failed (so long outputs can stop early).
bool StdoutHealthy();

// Writes `text` to stdout and flushes it; false when that failed (the reason
// is kept for CloseStdout). For outputs that come in pieces (dispatch passes,
// long day lists).
bool WriteStdout(const std::string& text);

// Flushes and closes stdout. False, with the cause in `error`, when any
// write to it failed or the close did. Called once, at exit.
bool CloseStdout(std::string* error);

}  // namespace cli
}  // namespace bk
