// Running the real bkctl binary from a test: as a command with its exit
// status, stdout and stderr (BkctlRunner), or as a long-lived node agent
// (ServeProcess). The binary is $BKCORE_BIN_DIR/bkctl (set by bk_test).
//
// Each BkctlRunner owns a fresh temporary directory, removed with it; runs go
// through /bin/sh with every argument quoted, with BKCORE_LOG_LEVEL,
// BKCORE_LOG_FILE and BKCORE_HOME unset unless the run sets them. One runner
// per test thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bk {
namespace testing {

// `text` parsed as JSON; a parse failure is a test failure (null returned).
inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << text;
  return value;
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string BkctlPath() {
  const char* dir = std::getenv("BKCORE_BIN_DIR");
  return std::string(dir ? dir : ".") + "/bkctl";
}

struct BkctlOutcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class BkctlRunner {
 public:
  BkctlRunner() {
    char pattern[] = "/tmp/bk-cli-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir_ = made ? made : "/tmp";
  }
  ~BkctlRunner() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BkctlRunner(const BkctlRunner&) = delete;
  BkctlRunner& operator=(const BkctlRunner&) = delete;

  const std::string& dir() const { return dir_; }

  // Writes `text` to a file of the runner's directory and returns its path.
  std::string File(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs bkctl `args` with `input` on stdin. `env` is prepended to the
  // command ("TZ=UTC BKCORE_LOG_LEVEL=2"); `stdoutTo` replaces the captured
  // stdout with a path (such as /dev/full).
  BkctlOutcome Run(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& env = "", const std::string& stdoutTo = "") const {
    std::string command = "env -u BKCORE_LOG_LEVEL -u BKCORE_LOG_FILE -u BKCORE_HOME " + env + " " +
                          ShellQuote(BkctlPath());
    for (const std::string& a : args) command += " " + ShellQuote(a);
    const std::string out = dir_ + "/.stdout";
    const std::string err = dir_ + "/.stderr";
    command += " < " + ShellQuote(File(".stdin", input)) + " > " +
               ShellQuote(stdoutTo.empty() ? out : stdoutTo) + " 2> " + ShellQuote(err);
    std::remove(out.c_str());
    const int status = std::system(command.c_str());
    BkctlOutcome o;
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = stdoutTo.empty() ? ReadText(out) : std::string();
    o.err = ReadText(err);
    return o;
  }

 private:
  std::string dir_;
};

// A free TCP port on `ip` at the time of asking (0 when none was found).
inline int FreePort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// `bkctl node serve --listen IP --port P ARGS...` as a child process, stopped
// with SIGTERM when destroyed. stderr goes to `stderrPath` (or /dev/null).
class ServeProcess {
 public:
  // Starts the agent and waits for its "listening" line; false when it exited
  // instead (its exit status in exitCode()).
  bool Start(const std::string& ip, int port, const std::vector<std::string>& args,
             const std::string& stderrPath = "/dev/null") {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // An empty `ip`: the address comes from `args` (a --config file).
    std::vector<std::string> argv = {BkctlPath(), "node", "serve"};
    if (!ip.empty()) argv.insert(argv.end(), {"--listen", ip, "--port", std::to_string(port)});
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(&a[0]);
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.find("node agent listening on") != std::string::npos) return true;
    Wait();
    return false;
  }
  // Start on a free port of `ip`, a few attempts; the port, or 0.
  int StartAnyPort(const std::string& ip, const std::vector<std::string>& args,
                   const std::string& stderrPath = "/dev/null") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = FreePort(ip);
      if (port != 0 && Start(ip, port, args, stderrPath)) return port;
    }
    return 0;
  }
  int exitCode() const { return exitCode_; }
  // Sends `signal` to the running agent.
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  ~ServeProcess() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
  }

 private:
  void Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int exitCode_ = 0;
};

}  // namespace testing
}  // namespace bk
