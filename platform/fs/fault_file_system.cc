/*
 * A FileSystem that passes every call on to the base class after counting it, and fails the one
 * call or crash-point arrival a test aimed at. Fails counts calls per Op; when the count equals
 * the aimed number, it sets errno and reports failure. Reached counts arrivals per crash point and
 * crashes, fails or pauses at the aimed one. FromAim and FromEnvironment parse a text aim into the
 * same settings.
 */
#include "platform/fs/fault_file_system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/decimal.h"

namespace bk {

void FaultFileSystem::FailOn(Op op, int n, int err) {
  failOp_ = static_cast<int>(op);
  failOpAt_ = n;
  failErrno_ = err;
  // Only the aimed op's counter restarts, so "the n-th call" counts from this call of FailOn; the
  // other counters keep running.
  opCalls_[failOp_] = 0;
}

void FaultFileSystem::Aim(Action action, CrashPoint point, int n) {
  action_ = action;
  actionPoint_ = point.index();
  actionAt_ = n;
}

Status FaultFileSystem::FromAim(const std::string& aim) {
  if (aim.empty()) return Status::Ok();
  const size_t a = aim.find(':');
  // b is the second colon. When either colon is missing, b is npos and the aim is rejected below.
  const size_t b = a == std::string::npos ? a : aim.find(':', a + 1);
  CrashPoint point = CrashPoint::kTempWritten;
  uint64_t n = 0;
  // For "fail:renamed:2", a is 4 and b is 12, n is 2, and "renamed" is looked up as the point's
  // name. The range 1 to INT32_MAX keeps the casts to int exact.
  if (b == std::string::npos || !ParseDecimal(aim.substr(b + 1), 1, INT32_MAX, &n) ||
      !CrashPoint::ByName(aim.substr(a + 1, b - a - 1).c_str(), &point)) {
    return Status::InvalidArgument(
        "a fault aim must read crash|fail|pause:<crash point>:<n>, not '" + aim + "'");
  }
  // The action is checked only after the point and the number, so an aim bad in both places
  // reports the format error.
  const std::string action = aim.substr(0, a);
  if (action == "crash") {
    CrashAt(point, static_cast<int>(n));
  } else if (action == "fail") {
    FailAt(point, static_cast<int>(n));
  } else if (action == "pause") {
    PauseAt(point, static_cast<int>(n));
  } else {
    return Status::InvalidArgument("unknown fault action '" + action + "' in '" + aim + "'");
  }
  return Status::Ok();
}

Status FaultFileSystem::FromEnvironment() {
  const char* aim = std::getenv("BKCORE_FAULT");
  return FromAim(aim == nullptr ? std::string() : std::string(aim)).WithContext("BKCORE_FAULT");
}

int FaultFileSystem::Count(CrashPoint point) const { return reached_[point.index()].load(); }

bool FaultFileSystem::Fails(Op op) {
  const int index = static_cast<int>(op);
  // Every call is counted, including those after the aimed one, so a call past the n-th never
  // fails.
  const int call = ++opCalls_[index];
  if (index != failOp_ || call != failOpAt_) return false;
  errno = failErrno_;
  return true;
}

int FaultFileSystem::Open(const char* path, int flags, mode_t mode) {
  return Fails(Op::kOpen) ? -1 : FileSystem::Open(path, flags, mode);
}

ssize_t FaultFileSystem::Read(int fd, void* buffer, size_t size) {
  return Fails(Op::kRead) ? -1 : FileSystem::Read(fd, buffer, size);
}

ssize_t FaultFileSystem::Write(int fd, const void* data, size_t size) {
  return Fails(Op::kWrite) ? -1 : FileSystem::Write(fd, data, size);
}

int FaultFileSystem::Fsync(int fd) { return Fails(Op::kFsync) ? -1 : FileSystem::Fsync(fd); }

int FaultFileSystem::Close(int fd) {
  if (Fails(Op::kClose)) {
    FileSystem::Close(fd);  // the descriptor is gone either way, as with a real close error
    // errno is set again after the real close, which may have changed it.
    errno = failErrno_;
    return -1;
  }
  return FileSystem::Close(fd);
}

int FaultFileSystem::Rename(const char* from, const char* to) {
  return Fails(Op::kRename) ? -1 : FileSystem::Rename(from, to);
}

int FaultFileSystem::Link(const char* from, const char* to) {
  return Fails(Op::kLink) ? -1 : FileSystem::Link(from, to);
}

bool FaultFileSystem::Reached(CrashPoint point) {
  const int index = point.index();
  const int arrival = ++reached_[index];
  // Every arrival other than the aimed one passes.
  if (index != actionPoint_ || arrival != actionAt_) return true;
  switch (action_) {
    case Action::kCrash:
      ::kill(::getpid(), SIGKILL);
      ::pause();  // not reached: SIGKILL cannot be caught
      return false;
    case Action::kPause:
      ::kill(::getpid(), SIGSTOP);
      // Once the process is continued, the step goes on as if nothing had happened.
      return true;
    case Action::kFail:
      return false;
    case Action::kNone:
      break;
  }
  return true;
}

}  // namespace bk
