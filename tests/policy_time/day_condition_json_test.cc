// Day-conditions descriptions: defaults, explicit lists and their errors.
#include "policy_time/day_condition_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Present lists are parsed and absent ones select everything. week_days [0, 6] sets bits 0 and 6,
// and to_string prints the highest bit first, so the result is "1000001". month_weeks [5, 0] gives
// "100001", so entry order does not matter. The empty month_days list selects nothing. Because
// last_day_excluded is absent it stays false, while full_last_day_excluded is read as given.
TEST(DayConditionJsonTest, MissingListsSelectEverythingEmptyListsNothing) {
  const DayCondition c = bk::ParseDayCondition(
      R"({"week_days": [0, 6], "month_days": [], "month_weeks": [5, 0],
          "full_month_days": [1, 31], "full_last_day_excluded": true})",
      "test");
  EXPECT_EQ("test", c.source);
  EXPECT_EQ("1000001", c.week_days.to_string());
  EXPECT_TRUE(c.month_days.none());
  EXPECT_EQ("100001", c.month_weeks.to_string());
  EXPECT_FALSE(c.last_day_excluded);
  EXPECT_TRUE(c.full_week_days.all());
  EXPECT_TRUE(c.full_month_weeks.all());
  // Month days are stored one below the day number: day 1 is bit 0 and day 31 is bit 30, the
  // leftmost of the 31 characters.
  EXPECT_EQ("1000000000000000000000000000001", c.full_month_days.to_string());
  EXPECT_TRUE(c.full_last_day_excluded);

  // With every key absent, all bitsets are full and both exclusion flags are false.
  const DayCondition all = bk::ParseDayCondition("{}", "empty");
  EXPECT_TRUE(all.week_days.all() && all.month_weeks.all() && all.month_days.all());
  EXPECT_FALSE(all.last_day_excluded || all.full_last_day_excluded);
}

// Each text must throw DayConditionFormatError. The message must begin with a prefix that names
// the source passed in, and it must contain the reason. A repeated key or trailing text counts as
// invalid JSON. An integer too large for any range is reported as out of range, and only that
// suffix is checked.
TEST(DayConditionJsonTest, BadDescriptionsAreRejectedWithTheirReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"week_days": [1, 2)", "not valid JSON"},
      {"", "not valid JSON"},
      {R"({"week_days": [1]} trailing)", "not valid JSON"},
      {R"({"week_days": [1], "week_days": [2]})", "not valid JSON"},
      {R"([1, 2])", "must be a JSON object"},
      {R"({"week_days": [7]})", "\"week_days\" entry 7 is out of range 0..6"},
      {R"({"week_days": [-1]})", "\"week_days\" entry -1 is out of range 0..6"},
      {R"({"month_weeks": [6]})", "\"month_weeks\" entry 6 is out of range 0..5"},
      {R"({"month_days": [0]})", "\"month_days\" entry 0 is out of range 1..31"},
      {R"({"full_month_days": [32]})", "\"full_month_days\" entry 32 is out of range 1..31"},
      {R"({"month_days": [18446744073709551615]})", "is out of range 1..31"},
      {R"({"week_days": 1})", "\"week_days\" must be a list of integers; found an integer"},
      {R"({"week_days": ["1"]})", "must be a list of integers; found a string"},
      {R"({"week_days": [1.5]})", "must be a list of integers; found a fractional number"},
      {R"({"last_day_excluded": 1})", "\"last_day_excluded\" must be true or false"},
      {R"({"weekdays": [1]})", "unknown key \"weekdays\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      bk::ParseDayCondition(c.text, "sched.json");
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const bk::DayConditionFormatError& e) {
      const std::string what = e.what();
      // A find result of 0 places the prefix at the very start of the message.
      EXPECT_EQ(0u, what.find("day conditions 'sched.json': ")) << what;
      EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
    }
  }
}

// The file name carries the process id so that concurrent runs do not share the file. A loaded
// condition takes the file path as its source.
TEST(DayConditionJsonTest, LoadsAFileAndNamesAMissingOne) {
  const std::string path =
      ::testing::TempDir() + "day_conditions_" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(path);
    out << R"({"week_days": [3], "last_day_excluded": true})";
  }
  const DayCondition c = bk::LoadDayConditionFile(path);
  EXPECT_EQ(path, c.source);
  // Entry 3 sets bit 3, the fourth character from the right.
  EXPECT_EQ("0001000", c.week_days.to_string());
  EXPECT_TRUE(c.last_day_excluded);
  // Once the file is removed, loading it again must throw the same exception type, naming the
  // unopenable file.
  std::remove(path.c_str());
  try {
    bk::LoadDayConditionFile(path);
    FAIL() << "no exception";
  } catch (const bk::DayConditionFormatError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot open the file"));
  }
}

}  // namespace
