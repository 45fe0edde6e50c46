// Scraping a metrics endpoint the way Prometheus does, for the endpoint
// suites: a real HTTP client (curl) over loopback, every answer validated by
// `promtool check metrics`, and the value of one sample read from the text.
// Tests only; one thread.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace bk {
namespace testing {

struct ShellResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

inline ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// GET `url` with curl; the body, or a test failure (and "") when curl fails
// or promtool finds the exposition malformed. `scratch`: a writable file.
inline std::string Scrape(const std::string& url, const std::string& scratch) {
  const ShellResult get = Shell("curl -sS --fail --max-time 10 -o '" + scratch + "' '" + url + "'");
  EXPECT_EQ(get.exitCode, 0) << "curl " << url << ": " << get.output;
  if (get.exitCode != 0) return "";
  const ShellResult check = Shell("promtool check metrics < '" + scratch + "'");
  EXPECT_EQ(check.exitCode, 0) << "promtool check metrics: " << check.output;
  std::ifstream in(scratch);
  std::stringstream body;
  body << in.rdbuf();
  return body.str();
}

// The value of the sample `series` (name plus labels exactly as exposed,
// e.g. `bkcore_dispatcher_outcomes_total{status="timeout"}`); -1 when absent.
inline double Sample(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// Scrapes until `done` holds for the body or `timeoutMs` passes; the last body.
inline std::string ScrapeUntil(const std::string& url, const std::string& scratch,
                               const std::function<bool(const std::string&)>& done,
                               int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string body = Scrape(url, scratch);
  while (!done(body) && std::chrono::steady_clock::now() < deadline) {
    // The process under test moves on its own; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = Scrape(url, scratch);
  }
  return body;
}

}  // namespace testing
}  // namespace bk
