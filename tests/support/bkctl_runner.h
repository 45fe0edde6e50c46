// Running the real bkctl binary from a test: as a command with its exit
// status, stdout and stderr (BkctlRunner), or as a long-lived node agent
// (ServeProcess). The binary is $BKCORE_BIN_DIR/bkctl (set by bk_test).
// Both start it as a ChildProcess (tests/support/child_process.h); a test
// that reads a running bkctl line by line uses ChildProcess with BkctlPath().
//
// Each BkctlRunner owns a fresh temporary directory, removed with it; runs
// get their arguments as they are (no shell), with BKCORE_LOG_LEVEL,
// BKCORE_LOG_FILE and BKCORE_HOME unset unless the run sets them. One runner
// per test thread.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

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

  // Runs bkctl `args` with `input` on stdin. `env` holds assignments added
  // to the environment, separated by blanks ("TZ=UTC BKCORE_LOG_LEVEL=2");
  // `stdoutTo` replaces the captured stdout with a path (such as /dev/full).
  BkctlOutcome Run(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& env = "", const std::string& stdoutTo = "") const {
    std::vector<std::string> argv = {BkctlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input, env, stdoutTo);
  }

  // The same for any program (argv[0] looked up in PATH without a '/').
  BkctlOutcome RunProgram(std::vector<std::string> argv, const std::string& input = "",
                          const std::string& env = "", const std::string& stdoutTo = "") const {
    if (boundSeconds_ > 0) {
      argv.insert(argv.begin(), {"timeout", std::to_string(boundSeconds_)});
    }
    ChildOptions options;
    options.unsetEnv = {"BKCORE_LOG_LEVEL", "BKCORE_LOG_FILE", "BKCORE_HOME"};
    std::istringstream assignments(env);
    for (std::string a; assignments >> a;) options.setEnv.push_back(a);
    options.stdinPath = File(".stdin", input);
    options.stdoutPath = stdoutTo.empty() ? dir_ + "/.stdout" : stdoutTo;
    options.stderrPath = dir_ + "/.stderr";
    std::remove((dir_ + "/.stdout").c_str());  // never stdoutTo: it may be a device
    std::remove(options.stderrPath.c_str());
    ChildProcess child;
    BkctlOutcome o;
    if (!child.Start(argv, options)) return o;
    o.exitCode = ExitCode(child.Wait());
    o.out = stdoutTo.empty() ? ReadText(options.stdoutPath) : std::string();
    o.err = ReadText(options.stderrPath);
    return o;
  }

  // Runs are ended (exit status 124) after `seconds`, so that a case that
  // never ends fails instead of hanging the suite; 0 for no bound.
  void SetBound(int seconds) { boundSeconds_ = seconds; }

 private:
  std::string dir_;
  int boundSeconds_ = 0;
};

// `bkctl node serve --listen IP --port P ARGS...` as a child process, stopped
// with SIGTERM (or the signal given to Stop) when destroyed. stderr goes to
// `stderrPath` (or /dev/null).
class ServeProcess {
 public:
  ServeProcess() = default;
  ServeProcess(ServeProcess&&) = default;

  // Starts the agent and waits for its "listening" line; false when it exited
  // instead (its exit status in exitCode()).
  bool Start(const std::string& ip, int port, const std::vector<std::string>& args,
             const std::string& stderrPath = "/dev/null") {
    // An empty `ip`: the address comes from `args` (a --config file).
    std::vector<std::string> argv = {BkctlPath(), "node", "serve"};
    if (!ip.empty()) argv.insert(argv.end(), {"--listen", ip, "--port", std::to_string(port)});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.stderrPath = stderrPath;
    if (!child_.Start(argv, options)) return false;
    std::string line;
    const bool ready =
        child_.ReadLine(&line) && line.find("node agent listening on") != std::string::npos;
    child_.CloseOutput();  // nothing more is read from the agent
    if (ready) return true;
    exitCode_ = ExitCode(child_.Wait());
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
  pid_t pid() const { return child_.pid(); }  // -1 when not running
  // Ends the agent with `signal` (SIGKILL: no clean leave) and reaps it.
  void Kill(int signal) { Stop(signal); }
  // Sends `signal` to the running agent.
  void Signal(int signal) { child_.Signal(signal); }
  ~ServeProcess() { Stop(); }
  void Stop(int sig = SIGTERM) {
    if (child_.running()) exitCode_ = ExitCode(child_.Stop(sig));
  }

 private:
  ChildProcess child_;
  int exitCode_ = 0;
};

}  // namespace testing
}  // namespace bk
