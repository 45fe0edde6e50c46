// FileLock: an exclusive flock on a lock file, held for the object's
// lifetime (RAII). Serialises writers of the keyring and of the
// configuration file across processes and across threads of one process
// (each thread's first FileLock on a file opens it anew, and flocks of
// separate opens exclude each other).
//
// Re-entrant within a thread: a FileLock on a file this thread already holds
// (same device and inode) is granted at once and releases nothing when it
// ends, so a procedure that holds the keyring or configuration lock for its
// whole run may call operations that take the same lock. Locks must be
// released in reverse order of taking (scopes do that). Lock order across
// files: keyring before configuration.
//
// The lock file is created (mode 0600) when missing and never removed.
// Blocks until the lock is granted; locked() is false when the file cannot be
// opened or locked.
#pragma once

#include <string>

namespace bk {

class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True when someone else (another process, or another thread of this one)
  // holds the lock on `path` at this moment; false when it is free, when this
  // thread holds it, or when the file is missing or cannot be opened. Takes
  // the lock without waiting and releases it at once; never creates the file.
  // For saying "waiting for ..." before a FileLock that would block.
  static bool HeldElsewhere(const std::string& path);

  bool locked() const { return fd_ >= 0 || nested_; }
  // "cannot lock <path>: <system error>" when not locked.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool nested_ = false;  // this thread already held the lock
  std::string error_;
};

}  // namespace bk
