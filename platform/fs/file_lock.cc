/*
 * Takes exclusive flock locks and keeps a thread-local list of the (device, inode) pairs of the
 * lock files this thread holds. Lock opens the file first. When its identity is already in the
 * list, the object is marked nested and keeps no descriptor; otherwise Lock blocks in flock and
 * records the identity. HeldElsewhere probes with a non-blocking flock and skips files in the
 * list. The destructor removes one entry and closes the descriptor, which releases the lock.
 */
#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace bk {
namespace {

// The lock files this thread holds, by device and inode.
thread_local std::vector<std::pair<dev_t, ino_t>> t_held;

}  // namespace

Status FileLock::Lock(const std::string& path) {
  if (locked()) return Status::FailedPrecondition("a lock is held already; not locking " + path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // errno is saved at once, since the calls that follow may change it.
  int err = errno;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 &&
      std::find(t_held.begin(), t_held.end(), std::make_pair(st.st_dev, st.st_ino)) !=
          t_held.end()) {
    ::close(fd);
    nested_ = true;
    return Status::Ok();
  }
  // EINTR retries the wait. Any other error closes the file and leaves the loop with fd -1.
  while (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return Status::IoError("cannot lock " + path + ": " + std::strerror(err));
  if (::fstat(fd, &st) == 0) t_held.emplace_back(st.st_dev, st.st_ino);
  fd_ = fd;
  return Status::Ok();
}

bool FileLock::HeldElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool held = false;
  if (::fstat(fd, &st) == 0 && std::find(t_held.begin(), t_held.end(),
                                         std::make_pair(st.st_dev, st.st_ino)) == t_held.end()) {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Only EWOULDBLOCK means another holder; any other error counts as free.
    held = rc != 0 && errno == EWOULDBLOCK;
  }
  ::close(fd);  // releases the probe's lock, if it got it
  return held;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    auto it = std::find(t_held.begin(), t_held.end(), std::make_pair(st.st_dev, st.st_ino));
    // Only one entry is removed, the one Lock added. Nested objects hold no descriptor and have
    // already returned above.
    if (it != t_held.end()) t_held.erase(it);
  }
  ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace bk
