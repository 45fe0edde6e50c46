// FileSystem: the seam through which the library's file primitives (atomic
// replace, whole-file read) reach the operating system, in the manner of
// LevelDB's Env, and the named crash points of a rewrite and of the key
// change.
//
// The base class is the real thing: each virtual is the POSIX call of the
// same name (errors as -1 with errno). A test installs a subclass
// (FaultFileSystem) that makes a chosen call fail or stops the process at a
// chosen crash point; the library always goes through Current(). Install()
// is for tests and test tools only, before the threads that use the seam
// start; Current() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace bk {

// Named steps at which a crash leaves a distinct state on disk.
enum class CrashPoint {
  kTempWritten,            // a replacement's temporary file is written, not yet fsynced
  kTempSynced,             // ... fsynced and closed, not yet renamed over the target
  kRenamed,                // ... renamed over the target, directory not yet fsynced
  kBeforeDirSync,          // the target's directory is open, about to be fsynced
  kHistoryBatchCommitted,  // a batch of history records is committed, the next not begun
  kBeforeFlagCleared,      // every secret is re-encrypted, the pending flag still set
};
const char* CrashPointName(CrashPoint point);
// The crash point of that name; false when there is none.
bool CrashPointByName(const char* name, CrashPoint* point);

class FileSystem {
 public:
  virtual ~FileSystem();

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buffer, size_t size);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Link(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // The step `point` has been reached. Does nothing here; a fault-injecting
  // file system may stop the process or return false, which the caller
  // treats as a failure of that step.
  virtual bool Reached(CrashPoint point);

  // The file system in use: the installed one, or the real one.
  static FileSystem* Current();
  // Installs `fs` (not owned; nullptr restores the real one).
  static void Install(FileSystem* fs);
};

}  // namespace bk
