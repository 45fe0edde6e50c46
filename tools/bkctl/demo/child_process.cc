/*
 * Starts a program with its stdout in a pipe, reads that pipe as lines, and ends and reaps the
 * program. Start forks and execs with argument and environment arrays built beforehand. ReadLine
 * buffers pipe reads in pending_ and hands out whole lines, and WaitForLine and Wait build on it.
 * Stop, Wait and Exited each reset pid_ once the child is reaped, so later calls see no child and
 * return -1 or true.
 */
#include "tools/bkctl/demo/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace bk {
namespace cli {

ChildProcess::~ChildProcess() { Stop(); }

Status ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderrPath,
                           int deathSignal) {
  if (argv.empty()) return Status::InvalidArgument("nothing to start");
  if (pid_ > 0) return Status::FailedPrecondition("nothing to start");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Status::Unavailable(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork: the child makes only async-signal-safe calls.
  std::vector<char*> env;
  // An inherited variable whose name extraEnvironment_ sets is left out, so the child sees only
  // the new value. SetEnvironment always writes NAME=, so nameEnd counts the '=': for "PATH=/x" it
  // is 5, which matches "PATH=/usr/bin" but not "PATHX=1".
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& extra : extraEnvironment_) {
      const size_t nameEnd = extra.find('=') + 1;
      replaced = replaced || std::strncmp(*e, extra.c_str(), nameEnd) == 0;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& extra : extraEnvironment_)
    env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    const int forkErrno = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Status::Unavailable(std::string("fork: ") + std::strerror(forkErrno));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // The death signal covers only a parent that dies after prctl. A parent that died earlier
    // shows as a parent pid other than the one taken before the fork.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::dup2(fds[1], STDOUT_FILENO);
    if (mergeStderr_) {
      ::dup2(fds[1], STDERR_FILENO);
    } else if (!stderrPath.empty()) {
      int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  stdoutFd_ = fds[0];
  return Status::Ok();
}

bool ChildProcess::WaitForLine(const std::string& marker, int timeoutMs, std::string* line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string l;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // ReadLine looks at buffered lines before its deadline, so with 0 ms left a line already read
    // is still returned.
    if (!ReadLine(static_cast<int>(std::max<long>(left, 0)), &l)) return false;
    if (l.find(marker) != std::string::npos) {
      if (line) *line = l;
      return true;
    }
  }
}

bool ChildProcess::ReadLine(int timeoutMs, std::string* line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    // At end of output, trailing bytes without a line feed come out as one line; the next call
    // returns false with eof() true.
    if (stdoutFd_ < 0) {
      if (pending_.empty()) return false;
      line->swap(pending_);  // a last line without a line feed
      pending_.clear();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd p = {stdoutFd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    ssize_t n = ::read(stdoutFd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error closes the pipe, and the loop then returns whatever is left in
    // pending_.
    if (n <= 0) {
      ::close(stdoutFd_);
      stdoutFd_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int ChildProcess::Wait() {
  std::string line;
  while (!eof()) {
    // A timeout while output is still open stops the draining, and waitpid below then blocks until
    // the child exits.
    if (!ReadLine(60 * 1000, &line) && !eof()) break;  // output ignored; wait for the end
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int ChildProcess::Stop(int graceMs) {
  // Closing stdout first drops unread output; pending_ is cleared below, so eof() is true after
  // Stop.
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR, such as a child already reaped, ends the wait. With the
    // default 3000 ms grace, the loop polls about 300 times before SIGKILL.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(10 * 1000);  // polling a child's exit; nothing to wait on instead
  }
  pid_ = -1;
  pending_.clear();
  return status;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool ChildProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // The status is not kept: a child found exited here leaves pid_ at -1, so a later Wait or Stop
  // returns -1.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

}  // namespace cli
}  // namespace bk
