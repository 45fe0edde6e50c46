// FileSystem: the seam through which the library's file primitives (atomic
// replace, whole-file read) reach the operating system, in the manner of
// LevelDB's Env, and named crash points: steps at which a crash leaves a
// distinct state on disk.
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

// A named step at which a crash leaves a distinct state on disk. The seam
// names only the steps of its own replacement (the constants below); code
// that owns another step registers it by name at static initialisation,
//   const bk::CrashPoint kMyStep = bk::CrashPoint::Register("my-step");
// and passes it to FileSystem::Reached. Registering a name twice gives the
// same point. A plain value; the registry is safe from any thread.
class CrashPoint {
 public:
  // At most this many points, the replacement's own four included.
  static const int kMax = 16;

  // The replacement's own steps, in order:
  static const CrashPoint kTempWritten;    // temporary file written, not yet fsynced
  static const CrashPoint kTempSynced;     // ... fsynced and closed, not yet renamed
  static const CrashPoint kRenamed;        // ... renamed over the target, dir not fsynced
  static const CrashPoint kBeforeDirSync;  // the target's directory open, about to be fsynced

  // The point of that name, registered now when it is new. More than kMax
  // names is a programming error and aborts.
  static CrashPoint Register(const char* name);
  // The registered point of that name; false when there is none.
  static bool ByName(const char* name, CrashPoint* point);

  const char* name() const;
  // 0 .. kMax-1, for tables indexed by point.
  int index() const { return index_; }
  bool operator==(CrashPoint other) const { return index_ == other.index_; }
  bool operator!=(CrashPoint other) const { return index_ != other.index_; }

 private:
  constexpr explicit CrashPoint(int index) : index_(index) {}
  int index_;
};
constexpr CrashPoint CrashPoint::kTempWritten{0};
constexpr CrashPoint CrashPoint::kTempSynced{1};
constexpr CrashPoint CrashPoint::kRenamed{2};
constexpr CrashPoint CrashPoint::kBeforeDirSync{3};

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
