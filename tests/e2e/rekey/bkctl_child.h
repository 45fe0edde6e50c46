// BkctlChild: the bkctl binary of this build run as a child process whose
// standard output is read line by line and whose standard error goes to a
// file; RunBkctl runs one to its end (tests only). The destructor kills and
// reaps a child still running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace bk {
namespace test {

inline std::string Bkctl() {
  const char* dir = std::getenv("BKCORE_BIN_DIR");
  return std::string(dir ? dir : ".") + "/bkctl";
}

// A running bkctl whose stdout is read line by line.
class BkctlChild {
 public:
  BkctlChild(const std::vector<std::string>& args, const std::string& errFile) {
    const std::string bin = Bkctl();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~BkctlChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of output (without its LF); false at the end of output.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

// Runs bkctl to its end; returns the exit status (-1 on a signal).
inline int RunBkctl(const std::vector<std::string>& args, const std::string& errFile,
                    std::string* output = nullptr) {
  BkctlChild child(args, errFile);
  std::string line;
  while (child.ReadLine(&line)) {
    if (output) *output += line + "\n";
  }
  int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test
}  // namespace bk
