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
      {"fail:test-own-step",      false},
      {"jump:test-own-step:1",    false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aim);
    FaultFileSystem faults;
    const bk::Status aimed = faults.FromAim(c.aim);
    ASSERT_EQ(aimed.ok(), c.valid) << aimed.ToString();
    if (!c.valid) {
      EXPECT_EQ(aimed.code(), bk::StatusCode::kInvalidArgument);
      EXPECT_NE(aimed.message().find(c.aim), std::string::npos) << aimed.message();
      EXPECT_TRUE(faults.Reached(kOwnStep));  // a refused aim aims nothing
      EXPECT_TRUE(faults.Reached(kOwnStep));
      continue;
    }
    EXPECT_TRUE(faults.Reached(kOwnStep));
    EXPECT_TRUE(faults.Reached(CrashPoint::kRenamed));
    EXPECT_FALSE(faults.Reached(kOwnStep));  // the 2nd arrival fails
    EXPECT_TRUE(faults.Reached(kOwnStep));
    EXPECT_EQ(faults.Count(kOwnStep), 3);
    EXPECT_EQ(faults.Count(CrashPoint::kRenamed), 1);
  }
}

// The test build of bkctl is aimed through the environment: the same aim,
// and a refusal that names where it came from.
TEST(CrashPointTest, FaultFileSystemReadsItsAimFromTheEnvironment) {
  {
    ::unsetenv("BKCORE_FAULT");
    FaultFileSystem faults;
    ASSERT_TRUE(faults.FromEnvironment().ok());
    EXPECT_TRUE(faults.Reached(kOwnStep));
  }
  {
    ::setenv("BKCORE_FAULT", "fail:test-own-step:1", 1);
    FaultFileSystem faults;
    ASSERT_TRUE(faults.FromEnvironment().ok());
    EXPECT_FALSE(faults.Reached(kOwnStep));
  }
  {
    ::setenv("BKCORE_FAULT", "fail:never-registered:1", 1);
    FaultFileSystem faults;
    const bk::Status refused = faults.FromEnvironment();
    EXPECT_EQ(refused.code(), bk::StatusCode::kInvalidArgument);
    EXPECT_EQ(refused.message().rfind("BKCORE_FAULT: ", 0), 0u) << refused.message();
  }
  ::unsetenv("BKCORE_FAULT");
}

}  // namespace
