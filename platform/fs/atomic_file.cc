/*
 * Implements whole-file reads and replacements through the FileSystem in use, so that tests can
 * fail single calls or stop at crash points. WriteFileAtomically resolves symbolic links to the
 * real target and removes the leftovers of earlier replacements. It then writes and syncs a
 * uniquely named temporary beside the target, moves it into place by rename (or by link when
 * exclusive), and finally syncs the directory. The crash-point steps sit between these calls so
 * that each stage can be made to fail or crash. ReadWholeFile reads in 4 KiB chunks until end of
 * file and wipes its buffers.
 */
#include "platform/fs/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs/file_system.h"

namespace bk {
namespace {

// The cause of a failed system call on `path`, with the code of its kind.
Status SystemError(const std::string& what, const std::string& path, int err) {
  std::string message = what + " " + path + ": " + std::strerror(err);
  // ENOENT and ENOTDIR both mean a path component is missing or is not a directory. Any other
  // errno, ENOSPC for example, becomes an io-error.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Status::NotFound(std::move(message));
    case EEXIST:
      return Status::AlreadyExists(std::move(message));
    case EACCES:
    case EPERM:
    case EROFS:
      return Status::PermissionDenied(std::move(message));
    default:
      return Status::IoError(std::move(message));
  }
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops because a write may take fewer bytes than asked. EINTR retries without advancing; on
// failure errno is left for the caller.
bool WriteAll(FileSystem* fs, int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = fs->Write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;  // no progress: treat as a full device
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The file a path finally names: symbolic links of the last component are
// followed one after the other (at most 40, like the kernel), dangling ones
// included. Directory components are left to the kernel.
Status ResolveTarget(const std::string& path, std::string* target) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A name that cannot be lstat'ed, such as the missing target of a dangling link, ends the
    // walk: that name is the one created or replaced.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = current;
      return Status::Ok();
    }
    char buffer[PATH_MAX];
    // One byte is kept back from the buffer. readlink adds no terminator, so the string is built
    // from the length n.
    ssize_t n = ::readlink(current.c_str(), buffer, sizeof(buffer) - 1);
    if (n < 0) {
      return SystemError("cannot read the link", current, errno);
    }
    std::string next(buffer, static_cast<size_t>(n));
    // A relative link is resolved against the link's own directory: /etc/a pointing to b gives
    // /etc/b.
    current = next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
  }
  // More than 40 links in a row is reported as ELOOP.
  return SystemError("cannot resolve", path, ELOOP);
}

// Removes what earlier crashed replacements of `target` left beside it.
void RemoveStaleTemporaries(FileSystem* fs, const std::string& target) {
  // Best effort: an unreadable directory or a failed unlink is ignored, and the later steps report
  // any real problem.
  const std::string dir = DirectoryOf(target);
  const std::string prefix = TemporaryPrefixOf(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = ::readdir(d)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      fs->Unlink((dir + "/" + entry->d_name).c_str());
    }
  }
  ::closedir(d);
}

// Creates a fresh temporary beside `target`; its name goes to `tmp`.
int CreateTemporary(FileSystem* fs, const std::string& target, mode_t mode, std::string* tmp) {
  // The process ID, the counter and the nanoseconds make the name unique across threads and
  // processes. O_EXCL turns a collision into EEXIST, which is retried.
  static std::atomic<unsigned> counter{0};
  const std::string base = DirectoryOf(target) + "/" + TemporaryPrefixOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char suffix[64];
    // For example, pid 812, counter 5 and 31 ns give the suffix "812-5-1f".
    std::snprintf(suffix, sizeof(suffix), "%d-%u-%lx", static_cast<int>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned long>(ts.tv_nsec));
    *tmp = base + suffix;
    int fd = fs->Open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Any error other than EEXIST is returned at once with errno set; 100 collisions in a row end
    // with EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Gives the temporary the target's owner, group and mode.
bool CopyOwnership(int fd, const struct stat& target) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // fchown is called only when the owner or group differ, so a process replacing a file it already
  // owns needs no privilege for it.
  if ((st.st_uid != target.st_uid || st.st_gid != target.st_gid) &&
      ::fchown(fd, target.st_uid, target.st_gid) != 0) {
    return false;
  }
  return ::fchmod(fd, target.st_mode & 07777) == 0;  // after fchown, which may clear set-id bits
}

// A crash point as a step that may fail.
bool Step(FileSystem* fs, CrashPoint point) {
  // A step the FileSystem refuses looks to the caller like a system call that failed with EIO.
  if (fs->Reached(point)) return true;
  errno = EIO;
  return false;
}

}  // namespace

// "a" gives ".", "/a" gives "/", "d/e/a" gives "d/e".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TemporaryPrefixOf(const std::string& path) {
  return "." + BaseNameOf(path) + ".bktmp-";
}

Status ReadWholeFile(const std::string& path, std::string* data) {
  FileSystem* fs = FileSystem::Current();
  int fd = fs->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    return SystemError("cannot open", path, errno);
  }
  std::string out;
  struct stat st;
  // The size is only a reservation hint; the loop reads to end of file whatever the size is now.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char chunk[4096];
  int err = 0;
  for (;;) {
    ssize_t n = fs->Read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::explicit_bzero(chunk, sizeof(chunk));
  fs->Close(fd);
  if (err != 0) {
    ::explicit_bzero(&out[0], out.size());
    return SystemError("cannot read", path, err);
  }
  // The swap hands the bytes over and leaves the caller's earlier content in `out`, which is wiped
  // before it is freed.
  data->swap(out);
  ::explicit_bzero(&out[0], out.size());
  return Status::Ok();
}

Status WriteFileAtomically(const std::string& path, const std::string& data,
                           const ReplaceOptions& options) {
  FileSystem* fs = FileSystem::Current();
  std::string target;
  // Everything below works on the resolved target, so the temporary lands in the target's own
  // directory and the rename stays within one directory.
  BK_RETURN_IF_ERROR(ResolveTarget(path, &target));
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // This check only rejects early; link() below is what keeps a target made meanwhile from being
  // replaced.
  if (exists && options.exclusive) {
    return SystemError("cannot create", target, EEXIST);
  }
  RemoveStaleTemporaries(fs, target);

  std::string tmp;
  int fd = CreateTemporary(fs, target, options.newFileMode, &tmp);
  if (fd < 0) {
    return SystemError("cannot create a temporary file for", target, errno);
  }
  int err = 0;
  // The chain stops at the first step that fails and keeps its errno. Ownership and mode are set
  // before any data is written.
  if ((exists && !CopyOwnership(fd, existing)) || !WriteAll(fs, fd, data.data(), data.size()) ||
      !Step(fs, CrashPoint::kTempWritten) || fs->Fsync(fd) != 0) {
    err = errno;
  }
  // Close runs even after a failure, so the descriptor is not leaked; its error counts only when
  // nothing failed before it.
  if (fs->Close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && !Step(fs, CrashPoint::kTempSynced)) err = errno;
  if (err == 0) {
    if (options.exclusive) {
      // link() fails with EEXIST instead of replacing a target made meanwhile.
      if (fs->Link(tmp.c_str(), target.c_str()) != 0) err = errno;
      // In the exclusive case the temporary name is removed on success too, since the target's
      // name now holds the data.
      fs->Unlink(tmp.c_str());
    } else if (fs->Rename(tmp.c_str(), target.c_str()) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    // A failure before the name changed removes the temporary and leaves the old file.
    fs->Unlink(tmp.c_str());
    return SystemError("cannot write", target, err);
  }

  // The new content is in place; make its name durable.
  const std::string dir = DirectoryOf(target);
  int dirFd = -1;
  // From here on the new content is in place; a failure is still reported even though the file has
  // already changed.
  if (!Step(fs, CrashPoint::kRenamed) ||
      (dirFd = fs->Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) < 0 ||
      !Step(fs, CrashPoint::kBeforeDirSync) || fs->Fsync(dirFd) != 0) {
    err = errno;
  }
  if (dirFd >= 0 && fs->Close(dirFd) != 0 && err == 0) err = errno;
  if (err != 0) {
    return SystemError("cannot sync the directory of", target, err);
  }
  return Status::Ok();
}

}  // namespace bk
