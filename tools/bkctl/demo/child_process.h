// ChildProcess: a child program started by bkctl (the demo's node agents).
//
// The child's stdout is piped to the parent so the parent can wait for a
// readiness line (its stderr too, on request: a child that says its state
// changes on stderr); the child is asked to receive SIGTERM when the parent dies
// (PR_SET_PDEATHSIG; another signal on request, e.g. SIGKILL for a child the
// parent may have paused with SIGSTOP), so no agent outlives a crashed or
// killed demo. Stop sends
// SIGTERM, waits a grace period and then SIGKILLs; the destructor stops a
// running child. One thread uses an object at a time. Failure: Start gives
// its cause as a Status; the reads say only whether a line came.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {
namespace cli {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the arguments argv[1..]; stderr goes to `stderrPath`
  // (or is inherited when empty). The cause when no child could be made (an
  // exec that fails shows as the child's exit status 127).
  Status Start(const std::vector<std::string>& argv, const std::string& stderrPath,
               int deathSignal = SIGTERM);
  // Before Start: the child's environment is this process's with NAME=VALUE
  // set (this process's own environment is not changed).
  void SetEnvironment(const std::string& name, const std::string& value) {
    extraEnvironment_.push_back(name + "=" + value);
  }
  // Before Start: the child's stderr goes into the stdout pipe, so ReadLine
  // and WaitForLine see both (Start's `stderrPath` is then not used).
  void MergeStderrIntoStdout() { mergeStderr_ = true; }
  // Reads the child's stdout until a line contains `marker`; false when the
  // child closed its stdout or `timeoutMs` passed first.
  bool WaitForLine(const std::string& marker, int timeoutMs, std::string* line);
  // Reads the next stdout line; false at end of output or after `timeoutMs`
  // (eof() tells which).
  bool ReadLine(int timeoutMs, std::string* line);
  bool eof() const { return stdoutFd_ < 0 && pending_.empty(); }
  // Waits for the child to exit on its own and reaps it; returns its exit
  // code (128 + signal when killed, -1 when none was running).
  int Wait();
  // Stops the child (SIGTERM, then SIGKILL after `graceMs`) and reaps it.
  // Returns its wait status, or -1 when none was running.
  int Stop(int graceMs = 3000);
  // Sends `signal` to the running child (SIGSTOP, SIGCONT, SIGKILL...).
  void Signal(int signal);
  // Whether the child has exited (reaped then; no wait).
  bool Exited();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;  // stdout read but not yet returned as a line
  bool mergeStderr_ = false;
  std::vector<std::string> extraEnvironment_;
};

}  // namespace cli
}  // namespace bk
