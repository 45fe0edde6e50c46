#include "support/file_utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/current_file_path.h"
#include "support/log.h"

namespace {

const char kModule[] = "FileUtility";

long DefaultWrite(int fd, const void* buf, unsigned long count) {
  return static_cast<long>(::write(fd, buf, count));
}
bk::testing::WriteFunction g_write = &DefaultWrite;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    long w = g_write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FsyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes the lines to a temporary file beside `path` and renames it over
// `path`. The old file stays as it was on any failure.
bool ReplaceFile(const std::string& path, const std::vector<std::string>& lines) {
  mode_t mode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    ok = WriteAll(fd, lines[i].data(), lines[i].size()) && WriteAll(fd, "\n", 1);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  FsyncDirectory(DirName(path));
  return true;
}

}  // namespace

void FileUtility::getCurrentPath(std::string& path) {
  std::string dir;
  const uint64_t requestId = 0;
  getCurrentFilePath(dir, kModule, requestId);
  path = dir + "/..";
}

bool FileUtility::readConfFromFile(const std::string& name, std::string& content, bool inConfDir) {
  std::string path = name;
  if (inConfDir) {
    std::string root;
    getCurrentPath(root);
    path = root + "/conf/" + name;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    BK_LOG(4, kModule, 0) << "Read file error";
    return false;
  }
  // Read straight into one buffer sized from the file, so a secret is not
  // left behind in intermediate stream buffers.
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + 1);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  bk::CleanseMemory(chunk, sizeof(chunk));
  ::close(fd);
  content.swap(data);
  bk::wipeString(data);
  return true;
}

bool FileUtility::readConfFromFile(const std::string& name, SecString& content, bool inConfDir) {
  std::string temp = content.toString();
  if (!readConfFromFile(name, temp, inConfDir)) {
    bk::wipeString(temp);
    return false;
  }
  content.assign(temp);
  content.wipeString(temp);
  return true;
}

bool FileUtility::write2file(const std::string& name, const std::vector<std::string>& lines) {
  std::string root;
  getCurrentPath(root);
  return write2AbsolutePath(root + name, lines);
}

bool FileUtility::write2AbsolutePath(const std::string& path, const std::vector<std::string>& lines) {
  if (!ReplaceFile(path, lines)) {
    BK_LOG(4, kModule, 0) << "write2file error: " << path;
    return false;
  }
  return true;
}

namespace bk {
namespace testing {
void SetFileWriteFunctionForTesting(WriteFunction fn) { g_write = fn ? fn : &DefaultWrite; }
}  // namespace testing
}  // namespace bk

