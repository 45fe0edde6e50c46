// One row of a table of bkctl runs: the arguments, the exit status expected
// and a part of stderr that must appear; and the installation most rows run
// on. Shared by the CLI contract tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace bk {
namespace testing {

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string err;  // a part of stderr ("" checks nothing)
  std::string input = "";
};

inline void CheckCliCase(const CliCase& c, const BkctlOutcome& o) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
}

// An installation root `name` in the runner's directory with `records`
// history records and a second key made current (re-encryption pending).
// `initArgs` are added to `bkctl init` (such as --db URL).
inline std::string RotatedRoot(const BkctlRunner& run, const std::string& name, int records,
                               const std::vector<std::string>& initArgs = {}) {
  const std::string root = run.dir() + "/" + name;
  std::vector<std::string> init = {"init", "--root", root};
  init.insert(init.end(), initArgs.begin(), initArgs.end());
  EXPECT_EQ(0, run.Run(init).exitCode);
  EXPECT_EQ(
      0, run.Run({"history", "seed", "--root", root, "--count", std::to_string(records)}).exitCode);
  EXPECT_EQ(0, run.Run({"key", "rotate", "--root", root}).exitCode);
  return root;
}

}  // namespace testing
}  // namespace bk
