// One row of a table of bkctl runs: the arguments, the exit status expected
// and a part of stderr that must appear. Shared by the CLI contract tests.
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

}  // namespace testing
}  // namespace bk
