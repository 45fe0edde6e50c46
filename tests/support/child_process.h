// A program started by a test as a child process: its arguments, its
// environment (built before fork and handed to execve, so the child runs no
// allocating or locking code between fork and exec), where its standard
// streams go, and its standard output read line by line.
//
// The object owns the child: the destructor kills (SIGKILL) and reaps one
// still running. With dieWithParent the child also gets SIGKILL when the test
// process dies, so no agent outlives a crashed test. One thread uses an
// object at a time. Failures to start are test failures (Start returns false).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bk {
namespace testing {

struct ChildOptions {
  std::vector<std::string> setEnv;    // "NAME=value": added, or replacing NAME
  std::vector<std::string> unsetEnv;  // names removed from the environment
  std::string stdinPath;              // empty: /dev/null
  std::string stdoutPath;             // empty: a pipe read with ReadLine
  std::string stderrPath;             // empty: inherited; appended to otherwise
  bool stderrToStdout = false;        // both streams into one (as 2>&1)
  bool dieWithParent = true;
};

// The test process's environment with `options` applied.
inline std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
           entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool keep = true;
    for (const std::string& name : options.unsetEnv) keep = keep && !named(entry, name);
    for (const std::string& set : options.setEnv) {
      keep = keep && !named(entry, set.substr(0, set.find('=')));
    }
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), options.setEnv.begin(), options.setEnv.end());
  return env;
}

// `program` as execve needs it: unchanged when it holds a '/', else looked up
// in PATH.
inline std::string ProgramPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// 128 + the signal for a child a signal ended, else its exit status.
inline int ExitCode(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    Start(argv, options);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseOutput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Moving hands the child over (the moved-from object owns none).
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(other.pid_),
        fd_(other.fd_),
        status_(other.status_),
        buffer_(std::move(other.buffer_)) {
    other.pid_ = -1;
    other.fd_ = -1;
  }
  ChildProcess& operator=(ChildProcess&&) = delete;

  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    if (argv.empty() || pid_ > 0) {
      ADD_FAILURE() << "nothing to start";
      return false;
    }
    CloseOutput();
    buffer_.clear();
    // Everything the child needs is prepared here, before fork.
    std::vector<std::string> args = argv;
    args[0] = ProgramPath(argv[0]);
    std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> rawArgs, rawEnv;
    for (std::string& a : args) rawArgs.push_back(&a[0]);
    rawArgs.push_back(nullptr);
    for (std::string& e : env) rawEnv.push_back(&e[0]);
    rawEnv.push_back(nullptr);
    const std::string in = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    int fds[2] = {-1, -1};
    if (options.stdoutPath.empty() && ::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return false;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Child: only async-signal-safe calls until execve.
      if (options.dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
      }
      const int input = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
      if (input >= 0) ::dup2(input, STDIN_FILENO);
      if (fds[1] >= 0) {
        ::dup2(fds[1], STDOUT_FILENO);
      } else {
        const int out =
            ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
      }
      if (options.stderrToStdout) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
      } else if (!options.stderrPath.empty()) {
        const int err =
            ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
      }
      ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
      ::_exit(127);
    }
    if (fds[1] >= 0) ::close(fds[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      if (fds[0] >= 0) ::close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    return true;
  }

  // The next line of standard output (without its LF); false at the end of
  // output, or when `boundMs` (>= 0) passed first (a guard against a hang).
  bool ReadLine(std::string* line, int boundMs = -1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (fd_ < 0) return false;
      if (boundMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        if (buffer_.empty()) return false;
        line->swap(buffer_);  // a last line without a line feed
        buffer_.clear();
        return true;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Standard output up to its end.
  std::string ReadAll() {
    std::string all, line;
    while (ReadLine(&line)) all += line + "\n";
    return all;
  }

  // Stops reading standard output (the child's further writes to it fail).
  void CloseOutput() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits until the child stops itself (SIGSTOP); false when it ended (and
  // is reaped) instead.
  bool WaitStopped() {
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) return true;
    Reaped(status);
    return false;
  }
  // Reaps the child; its wait status (that of the earlier reaping when it is
  // already gone, -1 when none was started).
  int Wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
    return status_;
  }
  // Sends `sig` and reaps the child; its wait status.
  int Stop(int sig = SIGTERM) {
    Signal(sig);
    return Wait();
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // -1 when not running

 private:
  void Reaped(int status) {
    status_ = status;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace testing
}  // namespace bk
