/*
 * Reads input files named on the command line only when they are regular files. The mode is
 * checked with stat before any open and again with fstat on the opened descriptor, and reading
 * stops at a size bound. Every refusal throws UsageError through Refuse, naming both the option
 * and the path.
 */
#include "tools/bkctl/options/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {
namespace {

// Names the file kind for the refusal message; kinds not listed get the generic wording.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

[[noreturn]] void Refuse(const std::string& option, const std::string& path,
                         const std::string& why) {
  throw UsageError(option + ": '" + path + "' " + why);
}

void CheckMode(const std::string& path, const std::string& option, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) Refuse(option, path, "is " + KindOf(st.st_mode) + ", not a file");
}

}  // namespace

void RequireRegularFile(const std::string& path, const std::string& option) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    Refuse(option, path, "cannot be read: " + std::string(std::strerror(errno)));
  CheckMode(path, option, st);
}

std::string ReadInputFile(const std::string& path, const std::string& option, size_t maxBytes) {
  RequireRegularFile(path, option);
  // Non-blocking, so that a file swapped for a FIFO since the check cannot
  // block the open; the mode is checked again on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Refuse(option, path, "cannot be read: " + std::string(std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Refuse(option, path, "is not a regular file");
  }
  // The size reported by fstat is checked first. The message rounds the bound down to whole MiB,
  // so the default 16u << 20 shows as 16 MiB.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    Refuse(option, path, "is larger than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      Refuse(option, path, "cannot be read: " + std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The size is checked again while reading, since the file may grow after fstat.
    if (text.size() > maxBytes) {
      ::close(fd);
      Refuse(option, path, "is larger than " + std::to_string(maxBytes >> 20) + " MiB");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace cli
}  // namespace bk
