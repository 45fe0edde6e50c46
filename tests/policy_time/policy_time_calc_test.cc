// Retention arithmetic, conversions and the "after today" test of
// PolicyTimeCalc, across time zones with whole-hour and half-hour DST shifts.
#include "policy_time/policy_time_calc.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/policy_time/time_zone_test.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::LocalFields;
using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Builds a ptime from the fields as written, with no zone attached. The ToPtime round trip below
// shows that PolicyTimeCalc treats such a ptime as wall time in the zone most recently chosen with
// UseZone.
ptime At(const LocalFields& f) {
  return ptime(date(f.year, f.month, f.day), time_duration(f.hour, f.minute, f.second));
}

// Each test selects its zone with UseZone before converting between local fields and seconds,
// because both LocalSeconds and Local depend on it.
class PolicyTimeCalcTest : public bk::test::TimeZoneTest {};

// The creation and the expected result are given as local wall time in the case's zone.
// expectedHours checks real elapsed time separately, which is how a day of 23 or 25 hours across a
// clock change shows up.
struct RetentionCase {
  const char* name;
  const char* zone;
  LocalFields created;
  POLICY_SPECIFIC_EXPIRATION_UNIT_E unit;
  uint64_t value;          // for DATE: ignored, `dateMoment` is used
  LocalFields dateMoment;  // DATE only: the local moment whose day is the expiry
  LocalFields expected;    // local wall clock of the result
  int64_t expectedHours;   // elapsed hours from creation, or -1 when not checked
};

TEST_F(PolicyTimeCalcTest, RetentionByUnit) {
  // This value is used as dateMoment for every non-DATE case, where that field is never read.
  const LocalFields none{};
  // Month and year steps clamp to the end of a shorter month: 31 Jan + 1 month is 29 Feb in 2024
  // and 28 Feb in 2023. A creation on the last day of a month also lands on the last day: 28 Feb
  // 2023 + 1 month is 31 Mar, and + 1 year is 29 Feb 2024. Large counts are worked as well: 5462
  // years is 65544 months, which modulo 65536 would be only 8. 95711 months is 7975 years and 11
  // months, so 2024-01 moves to 9999-12.
  const RetentionCase cases[] = {
      {"31 Jan + 1 month, leap year",
       "Europe/Berlin",
       {2024, 1, 31, 10, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       1,
       none,
       {2024, 2, 29, 10, 0, 0},
       -1},
      {"31 Jan + 1 month, common year",
       "UTC",
       {2023, 1, 31, 23, 59, 59},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       1,
       none,
       {2023, 2, 28, 23, 59, 59},
       -1},
      {"30 Jan + 1 month",
       "UTC",
       {2023, 1, 30, 6, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       1,
       none,
       {2023, 2, 28, 6, 0, 0},
       -1},
      {"28 Feb 2023 (last day) + 1 month",
       "Europe/Berlin",
       {2023, 2, 28, 8, 15, 30},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       1,
       none,
       {2023, 3, 31, 8, 15, 30},
       -1},
      {"30 Apr + 1 month",
       "America/New_York",
       {2024, 4, 30, 12, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       1,
       none,
       {2024, 5, 31, 12, 0, 0},
       -1},
      {"15 Nov + 3 months carries the year",
       "UTC",
       {2023, 11, 15, 1, 2, 3},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       3,
       none,
       {2024, 2, 15, 1, 2, 3},
       -1},
      {"28 Feb 2023 + 1 year",
       "Europe/Berlin",
       {2023, 2, 28, 9, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_YEARS,
       1,
       none,
       {2024, 2, 29, 9, 0, 0},
       -1},
      {"29 Feb 2024 + 1 year",
       "America/New_York",
       {2024, 2, 29, 13, 5, 0},
       POLICY_SPECIFIC_EXPIRATION_YEARS,
       1,
       none,
       {2025, 2, 28, 13, 5, 0},
       -1},
      {"years up to the calendar's end",
       "UTC",
       {2024, 2, 29, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_YEARS,
       7975,
       none,
       {9999, 2, 28, 0, 0, 0},
       -1},
      {"65544 months: no 16-bit wrap",
       "UTC",
       {2024, 6, 1, 12, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_YEARS,
       5462,
       none,
       {7486, 6, 1, 12, 0, 0},
       -1},
      {"months far beyond 16 bits",
       "UTC",
       {2024, 1, 15, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       95711,
       none,
       {9999, 12, 15, 0, 0, 0},
       -1},
      {"days up to the calendar's last day",
       "UTC",
       {9999, 12, 1, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DAYS,
       30,
       none,
       {9999, 12, 31, 0, 0, 0},
       -1},
      {"DAYS across spring forward (Berlin)",
       "Europe/Berlin",
       {2024, 3, 30, 12, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DAYS,
       1,
       none,
       {2024, 3, 31, 12, 0, 0},
       23},
      {"DAYS across fall back (New York)",
       "America/New_York",
       {2024, 11, 2, 12, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DAYS,
       1,
       none,
       {2024, 11, 3, 12, 0, 0},
       25},
      {"DAYS in a leap year (UTC)",
       "UTC",
       {2023, 3, 1, 7, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DAYS,
       365,
       none,
       {2024, 2, 29, 7, 0, 0},
       365 * 24},
      {"WEEKS across spring forward (Berlin)",
       "Europe/Berlin",
       {2024, 3, 25, 9, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_WEEKS,
       1,
       none,
       {2024, 4, 1, 9, 0, 0},
       7 * 24 - 1},
      {"DAYS 0 is the creation moment",
       "America/New_York",
       {2024, 7, 4, 18, 30, 15},
       POLICY_SPECIFIC_EXPIRATION_DAYS,
       0,
       none,
       {2024, 7, 4, 18, 30, 15},
       0},
      {"MONTHS 0",
       "UTC",
       {2024, 1, 31, 5, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_MONTHS,
       0,
       none,
       {2024, 1, 31, 5, 0, 0},
       0},
      {"DATE gives local midnight of its day",
       "America/New_York",
       {2020, 1, 1, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DATE,
       0,
       {2024, 3, 10, 13, 45, 0},
       {2024, 3, 10, 0, 0, 0},
       -1},
      {"DATE on a Lord Howe DST day",
       "Australia/Lord_Howe",
       {2024, 1, 1, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DATE,
       0,
       {2024, 10, 6, 23, 0, 0},
       {2024, 10, 6, 0, 0, 0},
       -1},
      {"DATE after 2038",
       "UTC",
       {2024, 1, 1, 0, 0, 0},
       POLICY_SPECIFIC_EXPIRATION_DATE,
       0,
       {2106, 2, 7, 6, 28, 16},
       {2106, 2, 7, 0, 0, 0},
       -1},
  };
  // UseZone must come before LocalSeconds so that a DATE moment is read in the case's own zone.
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseZone(c.zone);
    // For DATE the value is a moment in seconds rather than a count. The creation still has to be
    // passed, but these cases show that the result is the local midnight of that moment's day.
    const uint64_t value = c.unit == POLICY_SPECIFIC_EXPIRATION_DATE
                               ? static_cast<uint64_t>(LocalSeconds(c.dateMoment))
                               : c.value;
    const uint64_t expire = PolicyTimeCalc::CalcExpirationTime(At(c.created), c.unit, value);
    EXPECT_EQ(c.expected, Local(static_cast<int64_t>(expire)));
    if (c.expectedHours >= 0) {
      // A DAYS step keeps the wall clock, so real time differs from 24 hours per day. For example,
      // one day across Berlin's spring change is 23 hours, or 82800 seconds.
      EXPECT_EQ(c.expectedHours * 3600, static_cast<int64_t>(expire) - LocalSeconds(c.created));
    }
  }
}

// Wall times that occur twice or never around a change of the clocks. The C
// library's mktime picks between two occurrences by the history of earlier
// calls (after a winter time, the later one), so each case first converts a
// summer and then a winter time to make sure that history cannot decide. A creation given in
// seconds carries its own daylight-saving flag; a creation given as wall time counts as its earlier
// occurrence; DATE expires at the earliest moment of its day.
TEST_F(PolicyTimeCalcTest, RepeatedAndSkippedWallTimes) {
  // expected is the exact result in seconds, so the occurrence of a repeated wall time that was
  // chosen can be told apart, since the two are 3600 seconds apart.
  const struct {
    const char* name;
    const char* zone;
    int64_t createdSeconds;  // the creation as seconds, or -1: use `createdWall`
    LocalFields createdWall;
    POLICY_SPECIFIC_EXPIRATION_UNIT_E unit;
    uint64_t value;
    int64_t expected;
  } cases[] = {
      // clang-format off
      {"NY second 01:30 (EST), DAYS 0", "America/New_York", 1730615400, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1730615400},
      {"NY first 01:30 (EDT), DAYS 0", "America/New_York", 1730611800, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1730611800},
      {"Berlin first 02:30 (CEST), DAYS 0", "Europe/Berlin", 1729989000, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1729989000},
      {"Berlin second 02:30 (CET), DAYS 0", "Europe/Berlin", 1729992600, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1729992600},
      {"NY 01:30 EDT + 1 day: the EDT 01:30", "America/New_York", 1730525400, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 1, 1730611800},
      {"NY 01:30 EST + 336 days: the EST 01:30", "America/New_York", 1701585000, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 336, 1730615400},
      {"Berlin 02:30 CET + 1 day into the gap: 03:30 CEST", "Europe/Berlin", 1711762200, {}, POLICY_SPECIFIC_EXPIRATION_DAYS, 1, 1711848600},
      {"Berlin 02:30 CEST + 8 months into the gap: 03:30 CEST", "Europe/Berlin", 1690763400, {}, POLICY_SPECIFIC_EXPIRATION_MONTHS, 8, 1711848600},
      {"NY wall 01:30 that night, DAYS 0: the EST one", "America/New_York", -1, {2024, 11, 3, 1, 30, 0}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1730615400},
      {"NY wall 01:30 that night + 1 day", "America/New_York", -1, {2024, 11, 3, 1, 30, 0}, POLICY_SPECIFIC_EXPIRATION_DAYS, 1, 1730701800},
      {"NY wall 01:30 the night before + 1 day: the EDT one", "America/New_York", -1, {2024, 11, 2, 1, 30, 0}, POLICY_SPECIFIC_EXPIRATION_DAYS, 1, 1730611800},
      {"Berlin wall 02:30 in the gap, DAYS 0", "Europe/Berlin", -1, {2024, 3, 31, 2, 30, 0}, POLICY_SPECIFIC_EXPIRATION_DAYS, 0, 1711848600},
      {"Santiago DATE: the day begins at 01:00", "America/Santiago", 1725800000, {}, POLICY_SPECIFIC_EXPIRATION_DATE, 1725800000, 1725768000},
      {"Santiago DATE after falling back at midnight", "America/Santiago", 1712500000, {}, POLICY_SPECIFIC_EXPIRATION_DATE, 1712500000, 1712462400},
      {"Beirut DATE: the day begins at 01:00", "Asia/Beirut", 1711890000, {}, POLICY_SPECIFIC_EXPIRATION_DATE, 1711890000, 1711836000},
      {"Havana DATE: the day begins at 01:00", "America/Havana", 1710090000, {}, POLICY_SPECIFIC_EXPIRATION_DATE, 1710090000, 1710046800},
      {"Havana DATE: midnight twice, the first", "America/Havana", 1730650000, {}, POLICY_SPECIFIC_EXPIRATION_DATE, 1730650000, 1730606400},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseZone(c.zone);
    // Both results are discarded. These calls only set the C library's conversion history, and
    // they must follow UseZone so that the history belongs to the case's zone.
    LocalSeconds({2024, 7, 15, 12, 0, 0});
    LocalSeconds({2024, 1, 15, 12, 0, 0});
    // A creation in seconds names one instant on its own, while a wall-time creation goes through
    // the ptime overload and so has to pick an occurrence.
    const uint64_t expire =
        c.createdSeconds >= 0
            ? PolicyTimeCalc::CalcExpirationTime(static_cast<uint64_t>(c.createdSeconds), c.unit,
                                                 c.value)
            : PolicyTimeCalc::CalcExpirationTime(At(c.createdWall), c.unit, c.value);
    EXPECT_EQ(c.expected, static_cast<int64_t>(expire));
  }
}

// Seconds and wall time give the same expiration and the same records wherever
// the creation's wall time occurs once.
TEST_F(PolicyTimeCalcTest, CreationInSecondsMatchesItsWallTime) {
  // The zones cover a whole-hour change (Berlin), a half-hour change (Lord Howe) and changes at
  // midnight (Santiago).
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/Santiago"}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // Each step is a week plus 3607 seconds, so the time of day drifts by about an hour and seven
    // seconds per step. This places creations at many different offsets from the clock changes.
    for (int64_t created = 1704067200; created < 1735689600; created += 7 * 86400 + 3607) {
      for (int unit = 0; unit <= 4; ++unit) {
        const auto u = static_cast<POLICY_SPECIFIC_EXPIRATION_UNIT_E>(unit);
        // Unit 0 is given a moment 40 days after the creation, and the other units a count of 5.
        const uint64_t value = unit == 0 ? static_cast<uint64_t>(created + 86400 * 40) : 5;
        // The log records are compared as well, so both overloads must log identical text and not
        // only return the same result.
        bk::test::LogCapture bySeconds(0);
        const uint64_t a =
            PolicyTimeCalc::CalcExpirationTime(static_cast<uint64_t>(created), u, value);
        const auto secondsLog = bySeconds.Messages();
        bySeconds.Clear();
        const uint64_t b = PolicyTimeCalc::CalcExpirationTime(
            PolicyTimeCalc::ToPtime(static_cast<uint64_t>(created)), u, value);
        // ASSERT stops at the first mismatch, so one wrong zone cannot flood the output with
        // thousands of failures.
        ASSERT_EQ(a, b) << created << " unit " << unit;
        ASSERT_EQ(secondsLog, bySeconds.Messages());
      }
    }
  }
}

// Under DATE the creation is not read for the result. 1710078300 is 13:45 UTC, 49500 seconds after
// the midnight 1710028800, and that midnight is returned even though the creation is
// not-a-date-time.
TEST_F(PolicyTimeCalcTest, DateIgnoresACreationThatIsNotADateTime) {
  UseZone("UTC");
  bk::test::LogCapture capture(0);
  EXPECT_EQ(1710028800u,
            PolicyTimeCalc::CalcExpirationTime(ptime(boost::posix_time::not_a_date_time),
                                               POLICY_SPECIFIC_EXPIRATION_DATE, 1710078300));
  // Two records are expected, the input line and the result line, and the unusable creation is
  // printed rather than rejected.
  const auto messages = capture.Messages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(
      " creationTime=not-a-date-time creationDate=not-a-date-time"
      " timeUnit=POLICY_SPECIFIC_EXPIRATION_DATE timeValue=1710078300 time=not-a-date-time",
      messages[0]);
  EXPECT_EQ(" expire=2024-Mar-10 00:00:00", messages[1]);
}

// Lord Howe shifts its clock by 30 minutes, so a one-day step lasts 24h30 across the autumn change
// and 23h30 across the spring change. In both cases the result stays at 12:00 local time.
TEST_F(PolicyTimeCalcTest, HalfHourDaylightSavingKeepsWallClock) {
  UseZone("Australia/Lord_Howe");
  // Lord Howe moves its clocks by 30 minutes: 2024-04-07 back, 2024-10-06 forward.
  const struct {
    LocalFields created;
    int64_t expectedMinutes;
  } cases[] = {{{2024, 4, 6, 12, 0, 0}, 24 * 60 + 30}, {{2024, 10, 5, 12, 0, 0}, 24 * 60 - 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.created));
    const uint64_t expire =
        PolicyTimeCalc::CalcExpirationTime(At(c.created), POLICY_SPECIFIC_EXPIRATION_DAYS, 1);
    EXPECT_EQ(c.expectedMinutes * 60, static_cast<int64_t>(expire) - LocalSeconds(c.created));
    EXPECT_EQ(12, Local(static_cast<int64_t>(expire)).hour);
  }
}

TEST_F(PolicyTimeCalcTest, FractionsOfASecondAreDropped) {
  UseZone("Europe/Berlin");
  // Adding 999999 microseconds must not round up. The result is the whole second, because
  // fractions are cut off.
  const ptime created = At({2024, 5, 1, 8, 0, 0}) + boost::posix_time::microseconds(999999);
  EXPECT_EQ(static_cast<uint64_t>(LocalSeconds({2024, 5, 1, 8, 0, 0})),
            PolicyTimeCalc::CalcExpirationTime(created, POLICY_SPECIFIC_EXPIRATION_DAYS, 0));
}

// Dates and times in the records use Boost's simple string form, for example 2024-Feb-29 13:05:00.
// Both records are at level 2 with request id 0.
TEST_F(PolicyTimeCalcTest, LogsInputAndResultWithBoostFormats) {
  UseZone("UTC");
  bk::test::LogCapture capture(0);
  // 29 Feb 2024 + 1 year clamps to 28 Feb 2025, as the second record shows.
  PolicyTimeCalc::CalcExpirationTime(At({2024, 2, 29, 13, 5, 0}), POLICY_SPECIFIC_EXPIRATION_YEARS,
                                     1);
  const auto records = capture.Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(
      " creationTime=2024-Feb-29 13:05:00 creationDate=2024-Feb-29"
      " timeUnit=POLICY_SPECIFIC_EXPIRATION_YEARS timeValue=1 time=13:05:00",
      records[0].message);
  EXPECT_EQ(" expire=2025-Feb-28 13:05:00", records[1].message);
  for (const auto& r : records) {
    EXPECT_EQ(2, r.level);
    EXPECT_EQ("PolicyTimeCalc", r.module);
    EXPECT_EQ("PolicyTimeCalc::CalcExpirationTime()", r.function);
    EXPECT_EQ(0u, r.requestId);
  }
}

// Value 5 is not a handled unit. Both records are still written, with the result shown as
// not-a-date-time, and only then does converting that result to seconds throw Boost's
// not-a-date-time error.
TEST_F(PolicyTimeCalcTest, UnknownUnitLogsTwiceThenRaisesOutOfRange) {
  UseZone("UTC");
  bk::test::LogCapture capture(0);
  const auto unit = static_cast<POLICY_SPECIFIC_EXPIRATION_UNIT_E>(5);
  try {
    PolicyTimeCalc::CalcExpirationTime(At({2024, 1, 1, 0, 0, 0}), unit, 1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("tm unable to handle not-a-date-time value", e.what());
  }
  const auto messages = capture.Messages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_NE(std::string::npos, messages[0].find(" timeUnit=unknown expiration unit timeValue=1"));
  EXPECT_EQ(" expire=not-a-date-time", messages[1]);
}

// Counts that do not fit 32 signed bits (alone or times 7 or 12) must not wrap
// into a short retention; neither may results past the year 9999, which the
// calendar library would otherwise fold back into range.
TEST_F(PolicyTimeCalcTest, OversizedRetentionRaisesBadYear) {
  // Worked limits, from 1 June 2024: 306783379 weeks is 2147483653 days and 178956971 years is
  // 2147483652 months, both above INT32_MAX. 95707 months is 7975 years and 7 months, which moves
  // 2024-06 to 10000-01. Each case must end in bad_year instead of a short or folded result.
  UseZone("Europe/Berlin");
  const ptime created = At({2024, 6, 1, 12, 0, 0});
  const struct {
    POLICY_SPECIFIC_EXPIRATION_UNIT_E unit;
    uint64_t value;
  } cases[] = {
      {POLICY_SPECIFIC_EXPIRATION_DAYS, (1ull << 32) + 1},   // low bits: 1 day
      {POLICY_SPECIFIC_EXPIRATION_DAYS, 1ull << 31},         // low bits: negative
      {POLICY_SPECIFIC_EXPIRATION_DAYS, INT32_MAX},          // fits, but past 9999
      {POLICY_SPECIFIC_EXPIRATION_DAYS, 24000000},           // past 9999 by far
      {POLICY_SPECIFIC_EXPIRATION_DAYS, 2913022},            // 10000-01-01
      {POLICY_SPECIFIC_EXPIRATION_WEEKS, 306783379},         // 7n overflows
      {POLICY_SPECIFIC_EXPIRATION_WEEKS, (1ull << 32) + 2},  // low bits: 2 weeks
      {POLICY_SPECIFIC_EXPIRATION_MONTHS, (1ull << 32) + 3},
      {POLICY_SPECIFIC_EXPIRATION_MONTHS, 95707},     // 10000-01
      {POLICY_SPECIFIC_EXPIRATION_YEARS, 178956971},  // 12n overflows
      {POLICY_SPECIFIC_EXPIRATION_YEARS, 7976},       // the year 10000
      {POLICY_SPECIFIC_EXPIRATION_YEARS, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "unit " << c.unit << " value " << c.value);
    try {
      PolicyTimeCalc::CalcExpirationTime(created, c.unit, c.value);
      ADD_FAILURE() << "no exception";
    } catch (const boost::gregorian::bad_year& e) {
      EXPECT_STREQ("Year is out of valid range: 1400..9999", e.what());
    }
  }
}

// In Lord Howe the local fields, their seconds, ToPtime and ToInt must agree in both directions.
TEST_F(PolicyTimeCalcTest, ConversionsRoundTripAndReportBadInput) {
  UseZone("Australia/Lord_Howe");
  const uint64_t seconds = static_cast<uint64_t>(LocalSeconds({2024, 1, 15, 7, 8, 9}));
  EXPECT_EQ(At({2024, 1, 15, 7, 8, 9}), PolicyTimeCalc::ToPtime(seconds));
  EXPECT_EQ(seconds, PolicyTimeCalc::ToInt(At({2024, 1, 15, 7, 8, 9})));

  // The year 10000, and the year 67559, which a 16-bit year field folds to 2023.
  EXPECT_THROW(PolicyTimeCalc::ToPtime(253402300800ull + 86400 * 2), boost::gregorian::bad_year);
  EXPECT_THROW(PolicyTimeCalc::ToPtime(2069822000000ull), boost::gregorian::bad_year);
  try {
    // The largest 64-bit count raises a runtime_error, not bad_year.
    PolicyTimeCalc::ToPtime(static_cast<uint64_t>(INT64_MAX));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("could not convert calendar time to local time", e.what());
  }

  // ToInt must throw Boost's out_of_range messages for all three special values.
  const struct {
    ptime t;
    const char* what;
  } specials[] = {
      {ptime(boost::posix_time::not_a_date_time), "tm unable to handle not-a-date-time value"},
      {ptime(boost::posix_time::neg_infin), "tm unable to handle -infinity date value"},
      {ptime(boost::posix_time::pos_infin), "tm unable to handle +infinity date value"},
  };
  for (const auto& s : specials) {
    try {
      PolicyTimeCalc::ToInt(s.t);
      ADD_FAILURE() << "no exception for " << s.what;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(s.what, e.what());
    }
    // Every unit but DATE reads the creation time, so ends in the same error.
    EXPECT_THROW(PolicyTimeCalc::CalcExpirationTime(s.t, POLICY_SPECIFIC_EXPIRATION_MONTHS, 1),
                 std::out_of_range);
  }
}

// Only a moment from the next local midnight onward counts as tomorrow. 23:59:59 today is false,
// 00:00:00 tomorrow is true, and the second before today's midnight is false.
TEST_F(PolicyTimeCalcTest, IsDateTommorowAndUpTurnsAtMidnight) {
  for (const char* zone : {"Australia/Lord_Howe", "America/New_York"}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // Retried if the local day changes while the case runs.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const LocalFields today = Local(static_cast<int64_t>(time(nullptr)));
      const LocalFields lastSecond{today.year, today.month, today.day, 23, 59, 59};
      // day + 1 can be past the end of the month. LocalSeconds is given these fields exactly as
      // written.
      const LocalFields firstOfTomorrow{today.year, today.month, today.day + 1, 0, 0, 0};
      const LocalFields morning{today.year, today.month, today.day, 0, 0, 0};
      bk::test::LogCapture capture(0);
      const bool a = PolicyTimeCalc::IsDateTommorowAndUp(LocalSeconds(lastSecond));
      const bool b = PolicyTimeCalc::IsDateTommorowAndUp(LocalSeconds(firstOfTomorrow));
      const bool c = PolicyTimeCalc::IsDateTommorowAndUp(LocalSeconds(morning) - 1);
      if (!(Local(static_cast<int64_t>(time(nullptr))).day == today.day)) continue;
      EXPECT_FALSE(a);
      EXPECT_TRUE(b);
      EXPECT_FALSE(c);
      const auto messages = capture.Messages();
      // Each call logs two records, the compared dates and then the result. That makes six in all:
      // index 1 holds the result for the last second of today and index 3 the result for the start
      // of tomorrow.
      ASSERT_EQ(6u, messages.size());
      EXPECT_EQ(" isDateTommorowAndUp=0", messages[1]);
      EXPECT_EQ(" isDateTommorowAndUp=1", messages[3]);
      const date day(today.year, today.month, today.day);
      // Both dates are logged at 00:00:00, which shows that the day start, not the full moment, is
      // what gets compared.
      EXPECT_EQ(" currentDate=" + boost::gregorian::to_simple_string(day) + " 00:00:00 givenDate=" +
                    boost::gregorian::to_simple_string(day + boost::gregorian::days(1)) +
                    " 00:00:00",
                messages[2]);
      break;
    }
  }
}

}  // namespace
