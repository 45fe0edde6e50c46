// Day selection of schedules: ExtendedTime's breakdown, the last day of the
// month, the week-row formula and the independent backup / full selections.
#include "policy_time/day_condition.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>
#include <string>

#include "policy_time/extended_time.h"
#include "tests/support/log_capture.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

ExtendedTime Day(int y, int m, int d) {
  ExtendedTime t;
  t.Init(ptime(date(y, m, d), time_duration(9, 30, 0)));
  return t;
}

// Selects every day for backups and full backups.
DayCondition Everything() {
  DayCondition c;
  c.week_days.set();
  c.month_weeks.set();
  c.month_days.set();
  c.full_week_days.set();
  c.full_month_weeks.set();
  c.full_month_days.set();
  return c;
}

TEST(ExtendedTimeTest, InitKeepsMomentAndZeroesTheTimeOfDay) {
  ExtendedTime t;
  t.Init(ptime(date(2024, 3, 10), time_duration(13, 45, 10)));
  EXPECT_EQ(ptime(date(2024, 3, 10), time_duration(13, 45, 10)), t.moment);
  EXPECT_EQ(ptime(date(2024, 3, 10)), t.day_start);
  EXPECT_EQ(124, t.day_tm.tm_year);
  EXPECT_EQ(2, t.day_tm.tm_mon);
  EXPECT_EQ(10, t.day_tm.tm_mday);
  EXPECT_EQ(0, t.day_tm.tm_wday);  // a Sunday
  EXPECT_EQ(69, t.day_tm.tm_yday);
  EXPECT_EQ(0, t.day_tm.tm_hour);
  EXPECT_EQ(0, t.day_tm.tm_min);
  EXPECT_EQ(0, t.day_tm.tm_sec);
  EXPECT_EQ(-1, t.day_tm.tm_isdst);
  EXPECT_EQ(0, t.day_tm.tm_gmtoff);
  EXPECT_EQ(nullptr, t.day_tm.tm_zone);
}

TEST(ExtendedTimeTest, InitOfSpecialValueRaises) {
  ExtendedTime t;
  try {
    t.Init(ptime(boost::posix_time::not_a_date_time));
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("tm unable to handle not-a-date-time value", e.what());
  }
  EXPECT_THROW(t.Init(ptime(boost::posix_time::pos_infin)), std::out_of_range);
}

TEST(ExtendedTimeTest, LastDayOfMonth) {
  const struct {
    int y, m, d;
    bool last;
  } cases[] = {
      {2023, 2, 28, true}, {2024, 2, 28, false}, {2024, 2, 29, true},  {2000, 2, 28, false},
      {2000, 2, 29, true}, {2100, 2, 28, true},  {2023, 12, 31, true}, {2023, 12, 30, false},
      {2023, 4, 30, true}, {2023, 1, 31, true},  {2023, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(c.last, Day(c.y, c.m, c.d).IsLastDayOfMonth());
  }
}

// Rows of a calendar whose weeks begin on Sunday: checked by selecting only
// the expected row (the day runs) and every row but it (it does not).
TEST(DayConditionTest, WeekRowOfTheMonth) {
  const struct {
    int y, m, d;
    size_t row;
  } cases[] = {
      // April 2023 begins on a Saturday.
      {2023, 4, 1, 0},
      {2023, 4, 2, 1},
      {2023, 4, 8, 1},
      {2023, 4, 9, 2},
      {2023, 4, 30, 5},
      // July 2023: 31 days, begins on a Saturday.
      {2023, 7, 29, 4},
      {2023, 7, 30, 5},
      {2023, 7, 31, 5},
      // October 2023 begins on a Sunday.
      {2023, 10, 1, 0},
      {2023, 10, 7, 0},
      {2023, 10, 8, 1},
      {2023, 10, 31, 4},
      // February 2026 begins on a Sunday and fills exactly four rows.
      {2026, 2, 28, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d);
    ExtendedTime day = Day(c.y, c.m, c.d);
    DayCondition only = Everything();
    only.month_weeks.reset();
    only.month_weeks.set(c.row);
    EXPECT_TRUE(only.Test(day));
    DayCondition allBut = Everything();
    allBut.month_weeks.reset(c.row);
    EXPECT_FALSE(allBut.Test(day));
  }
}

TEST(DayConditionTest, BitsetsAreIntersected) {
  DayCondition c;
  c.week_days.set(1);    // Monday
  c.month_days.set(14);  // the 15th
  c.month_weeks.set();
  const struct {
    int y, m, d;
    bool runs;
  } cases[] = {
      {2024, 1, 15, true},   // Monday the 15th
      {2024, 1, 8, false},   // Monday, not the 15th
      {2024, 2, 15, false},  // the 15th, a Thursday
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.y << "-" << k.m << "-" << k.d);
    ExtendedTime day = Day(k.y, k.m, k.d);
    EXPECT_EQ(k.runs, c.Test(day));
    EXPECT_FALSE(c.TestForFull(day));  // the full selection is empty
  }
}

TEST(DayConditionTest, BackupAndFullAreIndependent) {
  DayCondition c = Everything();
  c.week_days.reset();
  c.week_days.set(1);  // backups on Mondays
  c.full_week_days.reset();
  c.full_week_days.set(0);  // full backups on Sundays
  ExtendedTime monday = Day(2024, 1, 15);
  ExtendedTime sunday = Day(2024, 1, 14);
  EXPECT_TRUE(c.Test(monday));
  EXPECT_FALSE(c.TestForFull(monday));
  EXPECT_FALSE(c.Test(sunday));
  EXPECT_TRUE(c.TestForFull(sunday));
}

TEST(DayConditionTest, LogsSelectionAndExclusionButNotRejection) {
  DayCondition c = Everything();
  c.last_day_excluded = true;
  ExtendedTime lastDay = Day(2023, 12, 31);
  bk::test::LogCapture capture(0);
  EXPECT_FALSE(c.Test(lastDay));
  EXPECT_TRUE(c.TestForFull(lastDay));  // the full flag is not set
  c.full_last_day_excluded = true;
  EXPECT_FALSE(c.TestForFull(lastDay));
  ExtendedTime dayBefore = Day(2023, 12, 30);
  EXPECT_TRUE(c.Test(dayBefore));
  c.week_days.reset();
  EXPECT_FALSE(c.Test(dayBefore));  // rejected: nothing logged
  // The exclusion only removes what the bitsets selected: a last day that a
  // bitset rejects logs no exclusion.
  DayCondition notThe31st = Everything();
  notThe31st.last_day_excluded = true;
  notThe31st.month_days.reset(30);
  EXPECT_FALSE(notThe31st.Test(lastDay));
  notThe31st.month_days.set(30);
  notThe31st.month_weeks.reset(5);  // 31 December 2023 is in row 5
  EXPECT_FALSE(notThe31st.Test(lastDay));

  const auto records = capture.Records();
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(4, records[0].level);
  EXPECT_EQ("This day is Last day of month and it's excluded=30", records[0].message);
  EXPECT_EQ("DayCondition::Test()", records[0].function);
  EXPECT_EQ(2, records[1].level);
  EXPECT_EQ("Today is a great day to run for full backup! 30", records[1].message);
  EXPECT_EQ("DayCondition::TestForFull()", records[1].function);
  EXPECT_EQ(4, records[2].level);
  EXPECT_EQ("This day is Last day of month and it's excluded=30", records[2].message);
  EXPECT_EQ("DayCondition::TestForFull()", records[2].function);
  EXPECT_EQ(2, records[3].level);
  EXPECT_EQ("Today is a great day to run! 29", records[3].message);
  for (const auto& r : records) EXPECT_EQ("DayCondition", r.module);
}

TEST(DayConditionTest, BreakdownNotMadeByInitRaises) {
  const DayCondition c = Everything();
  ExtendedTime junk;
  junk.day_tm.tm_wday = 7;
  junk.day_tm.tm_mday = 1;
  EXPECT_THROW(c.Test(junk), std::out_of_range);
  junk.day_tm.tm_wday = 0;
  junk.day_tm.tm_mday = 32;
  EXPECT_THROW(c.TestForFull(junk), std::out_of_range);
  junk.day_tm.tm_mday = 0;
  EXPECT_THROW(c.Test(junk), std::out_of_range);
}

}  // namespace
