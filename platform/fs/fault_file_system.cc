#include "platform/fs/fault_file_system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bk {

void FaultFileSystem::FailOn(Op op, int n, int err) {
  failOp_ = static_cast<int>(op);
  failOpAt_ = n;
  failErrno_ = err;
  opCalls_[failOp_] = 0;
}

void FaultFileSystem::Aim(Action action, CrashPoint point, int n) {
  action_ = action;
  actionPoint_ = point.index();
  actionAt_ = n;
}

bool FaultFileSystem::FromEnvironment(std::string* error) {
  const char* aim = std::getenv("BKCORE_FAULT");
  if (aim == nullptr || *aim == '\0') return true;
  const std::string text = aim;
  const size_t a = text.find(':');
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  CrashPoint point = CrashPoint::kTempWritten;
  const int n = b == std::string::npos ? 0 : std::atoi(text.c_str() + b + 1);
  if (b == std::string::npos || n < 1 ||
      !CrashPoint::ByName(text.substr(a + 1, b - a - 1).c_str(), &point)) {
    *error = "BKCORE_FAULT must read crash|fail|pause:<crash point>:<n>, not '" + text + "'";
    return false;
  }
  const std::string action = text.substr(0, a);
  if (action == "crash") {
    CrashAt(point, n);
  } else if (action == "fail") {
    FailAt(point, n);
  } else if (action == "pause") {
    PauseAt(point, n);
  } else {
    *error = "unknown BKCORE_FAULT action '" + action + "'";
    return false;
  }
  return true;
}

int FaultFileSystem::Count(CrashPoint point) const { return reached_[point.index()].load(); }

bool FaultFileSystem::Fails(Op op) {
  const int index = static_cast<int>(op);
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
  if (index != actionPoint_ || arrival != actionAt_) return true;
  switch (action_) {
    case Action::kCrash:
      ::kill(::getpid(), SIGKILL);
      ::pause();  // not reached: SIGKILL cannot be caught
      return false;
    case Action::kPause:
      ::kill(::getpid(), SIGSTOP);
      return true;
    case Action::kFail:
      return false;
    case Action::kNone:
      break;
  }
  return true;
}

}  // namespace bk
