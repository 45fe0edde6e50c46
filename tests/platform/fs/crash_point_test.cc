// Crash points named by the code that owns the step: registration by name,
// lookup for BKCORE_FAULT, and a fault file system aimed at a registered one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/fs/fault_file_system.h"

namespace {

using bk::CrashPoint;
using bk::FaultFileSystem;

const CrashPoint kOwnStep = CrashPoint::Register("test-own-step");

TEST(CrashPointTest, RegisteredByNameAndFoundByName) {
  EXPECT_EQ(CrashPoint::Register("test-own-step"), kOwnStep);
  EXPECT_STREQ(kOwnStep.name(), "test-own-step");
  EXPECT_NE(kOwnStep, CrashPoint::kBeforeDirSync);

  CrashPoint found = CrashPoint::kTempWritten;
  ASSERT_TRUE(CrashPoint::ByName("test-own-step", &found));
  EXPECT_EQ(found, kOwnStep);
  ASSERT_TRUE(CrashPoint::ByName("renamed", &found));
  EXPECT_EQ(found, CrashPoint::kRenamed);
  EXPECT_FALSE(CrashPoint::ByName("never-registered", &found));
  EXPECT_EQ(found, CrashPoint::kRenamed);
}

TEST(CrashPointTest, FaultFileSystemAimsAtARegisteredPointByName) {
  // clang-format off
  const struct { const char* aim; bool valid; } cases[] = {
      {"fail:test-own-step:2",    true},
      {"fail:never-registered:1", false},
      {"fail:test-own-step:0",    false},
      {"jump:test-own-step:1",    false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aim);
    ::setenv("BKCORE_FAULT", c.aim, 1);
    FaultFileSystem faults;
    std::string error;
    ASSERT_EQ(faults.FromEnvironment(&error), c.valid) << error;
    if (!c.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_TRUE(faults.Reached(kOwnStep));
    EXPECT_TRUE(faults.Reached(CrashPoint::kRenamed));
    EXPECT_FALSE(faults.Reached(kOwnStep));  // the 2nd arrival fails
    EXPECT_TRUE(faults.Reached(kOwnStep));
    EXPECT_EQ(faults.Count(kOwnStep), 3);
    EXPECT_EQ(faults.Count(CrashPoint::kRenamed), 1);
  }
  ::unsetenv("BKCORE_FAULT");
}

}  // namespace
