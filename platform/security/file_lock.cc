/*
 * Holds an exclusive flock on a lock file for the object's lifetime, creating the file when
 * missing.
 */
#include "platform/security/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk {

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int err = errno;
  // EINTR retries the wait; any other flock failure closes the descriptor and keeps its errno for
  // the message.
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) error_ = "cannot lock " + path + ": " + std::strerror(err);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace bk
