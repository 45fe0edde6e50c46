/*
 * Reads a file into memory and wipes the intermediate buffers, and replaces a file by writing a
 * temporary file beside it, syncing it, then renaming it into place (or linking it when the target
 * must not exist) and syncing the directory. Errors are returned as text built from the system's
 * message.
 */
#include "platform/security/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/security/sec_string.h"

namespace bk {
namespace {

std::string SystemError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Loops over short writes and retries on EINTR; a zero-byte write counts as failure, so the loop
// cannot spin forever.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void FsyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is skipped, and fsync errors are ignored.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// For example: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError("cannot open", path, errno);
    return false;
  }
  std::string out;
  struct stat st;
  // Reserving the final size stops `out` from reallocating, which would leave unwiped copies of
  // earlier contents in freed memory.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      CleanseMemory(chunk, sizeof(chunk));
      wipeString(out);
      *error = SystemError("cannot read", path, err);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  CleanseMemory(chunk, sizeof(chunk));
  ::close(fd);
  data->swap(out);
  // After the swap, `out` holds data's former contents, which are wiped here.
  wipeString(out);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode,
                         bool exclusive, std::string* error) {
  // mkstemp replaces the X's. The file sits in the target's directory, so rename stays within one
  // file system.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = SystemError("cannot create a temporary file for", path, errno);
    return false;
  }
  int err = 0;
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) {
    err = errno;
  }
  // A close error is reported only when nothing failed before it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (exclusive) {
      // link() fails with EEXIST instead of replacing an existing target.
      if (::link(tmp.c_str(), path.c_str()) != 0) err = errno;
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      err = errno;
    }
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    *error = SystemError("cannot write", path, err);
    return false;
  }
  // Syncing the directory makes the new directory entry durable; a failure here is not reported.
  FsyncDirectory(DirectoryOf(path));
  return true;
}

}  // namespace bk
