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
//
//   FileLock lock;
//   BK_RETURN_IF_ERROR(lock.Lock(path));  // blocks until granted
//
// Ownership: the object owns the lock from a successful Lock until it is
// destroyed. Threads: a FileLock belongs to the thread that took it and is
// destroyed there. Failure: Lock gives a bk::Status (io-error "cannot lock
// <path>: <system error>" when the file cannot be opened or locked) and the
// object then holds nothing.
#pragma once

#include <string>

#include "platform/status/status.h"

namespace bk {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True when someone else (another process, or another thread of this one)
  // holds the lock on `path` at this moment; false when it is free, when this
  // thread holds it, or when the file is missing or cannot be opened. Takes
  // the lock without waiting and releases it at once; never creates the file.
  // For saying "waiting for ..." before a FileLock that would block.
  static bool HeldElsewhere(const std::string& path);

  // Takes the lock on `path`, blocking until it is granted. Once per object:
  // failed-precondition when this object holds a lock already.
  Status Lock(const std::string& path);

  bool locked() const { return fd_ >= 0 || nested_; }

 private:
  int fd_ = -1;
  bool nested_ = false;  // this thread already held the lock
};

}  // namespace bk
