// FileLock: an exclusive flock on a lock file, held for the object's
// lifetime (RAII). Serialises writers of the keyring and of the
// configuration file across processes and, since each FileLock opens the
// file anew, across threads of one process too. The lock file is created
// (mode 0600) when missing and never removed. Blocks until the lock is
// granted; locked() is false when the file cannot be opened or locked.
#pragma once

#include <string>

namespace bk {

class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  // "cannot lock <path>: <system error>" when not locked.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace bk
