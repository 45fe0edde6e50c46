// FaultFileSystem: a FileSystem for tests that makes one chosen call fail or
// stops the process at one chosen crash point, counting occurrences, so a
// test can aim at "the 3rd rename" or "the 2nd arrival at a named step" rather
// than at a random moment.
//
//   FailOn(op, n, err)  the n-th call (1-based) of `op` from now fails with
//                       errno `err`, having done nothing (a close still
//                       releases its descriptor). Reads come in 4 KiB
//                       chunks: the 2nd read of a larger file fails midway.
//   CrashAt(point, n)   the n-th arrival at `point` kills the process with
//                       SIGKILL: no destructor, no buffered output, no
//                       unlock but the kernel's - a crash.
//   FailAt(point, n)    the n-th arrival at `point` makes that step fail.
//   PauseAt(point, n)   the n-th arrival stops the process (SIGSTOP) until
//                       it is continued.
// FromAim("crash|fail|pause:<point>:<n>") aims one from a text, and
// FromEnvironment() from the same text in BKCORE_FAULT (the test build of
// bkctl uses it). Everything else passes through to the real calls.
//
// Ownership: the caller owns the object and installs it with
// FileSystem::Install for as long as the process may reach a crash point.
// Threads: configure from one thread before use; the counters are atomic.
// Failure: an aim that cannot be read is an invalid-argument bk::Status and
// aims nothing.
#pragma once

#include <atomic>
#include <string>

#include "platform/fs/file_system.h"
#include "platform/status/status.h"

namespace bk {

class FaultFileSystem : public FileSystem {
 public:
  enum class Op { kOpen, kRead, kWrite, kFsync, kClose, kRename, kLink };
  enum class Action { kNone, kCrash, kFail, kPause };

  void FailOn(Op op, int n, int err);
  void CrashAt(CrashPoint point, int n) { Aim(Action::kCrash, point, n); }
  void FailAt(CrashPoint point, int n) { Aim(Action::kFail, point, n); }
  void PauseAt(CrashPoint point, int n) { Aim(Action::kPause, point, n); }
  // Aims at the step `aim` names ("fail:renamed:2"); empty aims nothing.
  Status FromAim(const std::string& aim);
  // FromAim(BKCORE_FAULT); unset aims nothing. The cause names the variable.
  Status FromEnvironment();
  // How often `point` was reached so far.
  int Count(CrashPoint point) const;

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t size) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Fsync(int fd) override;
  int Close(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Link(const char* from, const char* to) override;
  bool Reached(CrashPoint point) override;

 private:
  static const int kPoints = CrashPoint::kMax;
  static const int kOps = 7;
  void Aim(Action action, CrashPoint point, int n);
  // True when this call of `op` is the one to fail (errno is then set).
  bool Fails(Op op);

  std::atomic<int> opCalls_[kOps] = {};
  int failOp_ = -1;
  int failOpAt_ = 0;
  int failErrno_ = 0;
  std::atomic<int> reached_[kPoints] = {};
  Action action_ = Action::kNone;
  int actionPoint_ = -1;
  int actionAt_ = 0;
};

}  // namespace bk
