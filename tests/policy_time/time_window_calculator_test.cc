// Time windows of schedules: inclusive bounds, windows across midnight, the
// first matching window, discrete schedules, the (0, 0) outcome, the minute of
// a moment in whole-hour and half-hour zones, and jsoncpp's errors.
#include "policy_time/time_window_calculator.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/policy_time/time_zone_test.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::LocalFields;

// A parse failure is only a non-fatal expectation that prints jsoncpp's errors, and the value
// returned for the failed parse is still used by the caller.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// A single calculator serves every case of a test, so its methods must not depend on earlier
// calls.
class TimeWindowCalculatorTest : public bk::test::TimeZoneTest {
 protected:
  TimeWindowCalculator calc_;
};

// A window of minutes is inclusive at both ends. When start is greater than end it wraps past
// midnight: [1320, 120] holds 1320 through 1439 and 0 through 120, but not 121 or 1319. [300, 300]
// holds one minute and [0, 1440] holds the whole day.
TEST_F(TimeWindowCalculatorTest, WindowBoundsAreInclusive) {
  const struct {
    int64_t start, end;
    long minute;
    bool outside;
  } cases[] = {
      {1320, 120, 1320, false}, {1320, 120, 1439, false}, {1320, 120, 0, false},
      {1320, 120, 120, false},  {1320, 120, 121, true},   {1320, 120, 1319, true},
      {60, 300, 60, false},     {60, 300, 300, false},    {60, 300, 59, true},
      {60, 300, 301, true},     {300, 300, 300, false},   {300, 300, 299, true},
      {300, 300, 301, true},    {0, 0, 0, false},         {0, 0, 1, true},
      {0, 1440, 1439, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.start << "," << c.end << "] " << c.minute);
    bk::test::LogCapture capture(0);
    EXPECT_EQ(c.outside, calc_.isNotInWindow(TimeWindow{c.start, c.end}, c.minute));
    // Being outside writes exactly one level-3 record, and being inside writes none.
    EXPECT_EQ(c.outside, capture.Has(3, "Expired, need to cancel."));
    EXPECT_EQ(c.outside ? 1u : 0u, capture.Records().size());
  }
}

// The minute of the day is local hour × 60 + minute, with seconds dropped: 12:00:59 UTC gives 720.
// Lord Howe gives 10:30, which is 630, at +10:30 in winter and 11:00, which is 660, at +11 in
// summer.
TEST_F(TimeWindowCalculatorTest, MinuteOfTheDayInLocalTime) {
  const struct {
    const char* zone;
    int64_t seconds;
    long minute;
  } cases[] = {
      {"UTC", 1719835259, 720},                  // 2024-07-01 12:00:59 UTC: seconds dropped
      {"Europe/Berlin", 1719835200, 840},        // 14:00 CEST
      {"America/New_York", 1704067200, 1140},    // 2023-12-31 19:00 EST
      {"Australia/Lord_Howe", 1719792000, 630},  // 2024-07-01 10:30, +10:30
      {"Australia/Lord_Howe", 1704067200, 660},  // 2024-01-01 11:00, +11 in summer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    bk::test::LogCapture capture(0);
    time_t t = static_cast<time_t>(c.seconds);
    // The time_t and unsigned long overloads must give the same minute, and each logs it at level
    // 1.
    EXPECT_EQ(c.minute, calc_.getDayMinutesBySeconds(t));
    EXPECT_EQ(c.minute, calc_.getDayMinutesBySeconds(static_cast<unsigned long>(c.seconds)));
    EXPECT_TRUE(
        capture.Has(1, " tmt=" + std::to_string(c.seconds) + " min=" + std::to_string(c.minute)));
  }
  time_t absurd = INT64_MAX;
  // A time too large to convert raises runtime_error rather than returning a minute.
  EXPECT_THROW(calc_.getDayMinutesBySeconds(absurd), std::runtime_error);
}

// An outcome of (0, 0) means no window held the creation minute, and (0, 1440) means the whole
// day.
struct WindowCase {
  const char* name;
  const char* timming;
  LocalFields created;
  int64_t start, end;
  const char* expectedLog;  // a message that must be logged, or null
};

TEST_F(TimeWindowCalculatorTest, ChoosesTheWindowOfTheCreationMinute) {
  UseZone("Europe/Berlin");
  const char* kTwo = R"({"times_of_day": [{"from": 60, "to": 300}, {"from": 1320, "to": 120}]})";
  // Windows are tried in order and the first that holds wins. A missing, empty, null or scalar
  // times_of_day gives the whole day, and so does a discrete integer entry. After a rejected
  // window, however, a discrete entry leaves (0, 0). Windows lacking a bound are skipped. Bounds
  // are not range-checked: [-5, 5000] is chosen at minute 720.
  const WindowCase cases[] = {
      {"23:10 is in the second window",
       kTwo,
       {2024, 3, 30, 23, 10, 0},
       1320,
       120,
       "is in the window of[1320,120]"},
      {"12:00 is in neither", kTwo, {2024, 3, 30, 12, 0, 0}, 0, 0, nullptr},
      {"00:00 is in the crossing window",
       R"({"times_of_day": [{"from": 1320, "to": 120}]})",
       {2024, 3, 31, 0, 0, 0},
       1320,
       120,
       nullptr},
      {"02:00 ends the crossing window",
       R"({"times_of_day": [{"from": 1320, "to": 120}]})",
       {2024, 6, 1, 2, 0, 59},
       1320,
       120,
       nullptr},
      {"02:01 is past it",
       R"({"times_of_day": [{"from": 1320, "to": 120}]})",
       {2024, 6, 1, 2, 1, 0},
       0,
       0,
       nullptr},
      {"12:00:59 counts as minute 720",
       R"({"times_of_day": [{"from": 720, "to": 720}]})",
       {2024, 6, 1, 12, 0, 59},
       720,
       720,
       nullptr},
      {"12:01:00 is minute 721",
       R"({"times_of_day": [{"from": 720, "to": 720}]})",
       {2024, 6, 1, 12, 1, 0},
       0,
       0,
       nullptr},
      {"the first matching window wins",
       R"({"times_of_day": [{"from": 700, "to": 800}, {"from": 0, "to": 1439}]})",
       {2024, 6, 1, 12, 0, 0},
       700,
       800,
       nullptr},
      {"no times_of_day: the whole day",
       R"({"days": [1, 2]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       nullptr},
      {"empty times_of_day: the whole day",
       R"({"times_of_day": []})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       nullptr},
      {"discrete times: the whole day",
       R"({"times_of_day": [480, {"from": 0, "to": 1}]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       "It is schedule by discrete time."},
      {"a discrete time after a rejected window",
       R"({"times_of_day": [{"from": 60, "to": 300}, 480]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       0,
       "It is schedule by discrete time."},
      {"windows lacking a bound are ignored",
       R"({"times_of_day": [{"from": 60}, {"to": 300}, null, {}]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       nullptr},
      {"a window lacking a bound after a rejected one keeps (0, 0)",
       R"({"times_of_day": [{"from": 60, "to": 300}, {"from": 60}]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       0,
       nullptr},
      {"480.0 is an integer: discrete times",
       R"({"times_of_day": [{"from": 60, "to": 300}, 480.0]})",
       {2024, 6, 1, 12, 0, 0},
       0,
       0,
       "It is schedule by discrete time."},
      {"times_of_day null: the whole day",
       R"({"times_of_day": null})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       " times.size()=0"},
      {"times_of_day a scalar: the whole day",
       R"({"times_of_day": 480})",
       {2024, 6, 1, 12, 0, 0},
       0,
       1440,
       " times.size()=0"},
      {"bounds are not range-checked",
       R"({"times_of_day": [{"from": -5, "to": 5000}]})",
       {2024, 6, 1, 12, 0, 0},
       -5,
       5000,
       nullptr},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    bk::test::LogCapture capture(0);
    // Starting from {123, 456} shows that every outcome, including (0, 0), overwrites both fields.
    TimeWindow win{123, 456};
    calc_.CalTimeWindow(ParseJson(c.timming), static_cast<uint64_t>(LocalSeconds(c.created)), win);
    EXPECT_EQ(c.start, win.window_start);
    EXPECT_EQ(c.end, win.window_end);
    if (c.expectedLog) {
      EXPECT_TRUE(capture.Contains(c.expectedLog));
    }
    // With the per-window trace filtered out the minute is computed once: the
    // same window results.
    const std::vector<std::string> traced = capture.Messages();
    // Level 2 filters out the level-0 and level-1 trace records. The window must not change when
    // those records are filtered out.
    bk::log::SetLevel(2);
    TimeWindow again{123, 456};
    calc_.CalTimeWindow(ParseJson(c.timming), static_cast<uint64_t>(LocalSeconds(c.created)),
                        again);
    bk::log::SetLevel(0);
    EXPECT_EQ(win.window_start, again.window_start);
    EXPECT_EQ(win.window_end, again.window_end);
    // A third call at level 0 must log the same messages as the first, so the logging keeps no
    // state between calls.
    capture.Clear();
    calc_.CalTimeWindow(ParseJson(c.timming), static_cast<uint64_t>(LocalSeconds(c.created)),
                        again);
    EXPECT_EQ(traced, capture.Messages());
    // The level-3 record naming the creation time appears exactly when the result is (0, 0).
    const bool notInAny = c.start == 0 && c.end == 0;
    EXPECT_EQ(notInAny, capture.Has(3, "creatTime[" + std::to_string(LocalSeconds(c.created)) +
                                           "] is not in any schedule window."));
  }
}

// At 23:10 the minute is 23 × 60 + 10 = 1390. The records are the input at level 0 and the list
// size at level 1, then, for each window tried, the minute again, plus the expiry record for the
// rejected window, and finally the chosen window.
TEST_F(TimeWindowCalculatorTest, LogsEveryTestedWindow) {
  UseZone("UTC");
  bk::test::LogCapture capture(0);
  TimeWindow win;
  // 23:10 UTC: the first window is rejected, the second chosen.
  calc_.CalTimeWindow(
      ParseJson(R"({"times_of_day": [{"from": 60, "to": 300}, {"from": 1320, "to": 120}]})"),
      1711926600, win);
  const auto records = capture.Records();
  ASSERT_EQ(6u, records.size());
  EXPECT_EQ(0, records[0].level);
  EXPECT_EQ(0u, records[0].message.find(" timming="));
  EXPECT_EQ(1, records[1].level);
  EXPECT_NE(std::string::npos, records[1].message.find(" times.size()=2"));
  EXPECT_EQ(" tmt=1711926600 min=1390", records[2].message);
  EXPECT_EQ("Expired, need to cancel.", records[3].message);
  EXPECT_EQ(3, records[3].level);
  EXPECT_EQ(" tmt=1711926600 min=1390", records[4].message);
  EXPECT_EQ("is in the window of[1320,120]", records[5].message);
  EXPECT_EQ("TimeWindowCalculator::CalTimeWindow()", records[5].function);
  EXPECT_EQ("TimeWindowCalculator::getDayMinutesBySeconds()", records[2].function);
  EXPECT_EQ("TimeWindowCalculator::isNotInWindow()", records[3].function);
  for (const auto& r : records) EXPECT_EQ("TimeWindowCalculator", r.module);

  capture.Clear();
  // An object with no times_of_day logs only the level-0 input record before returning the whole
  // day.
  calc_.CalTimeWindow(ParseJson(R"({})"), 1711926600, win);
  ASSERT_EQ(1u, capture.Records().size());
  EXPECT_EQ(0, capture.Records()[0].level);
}

// The calculator does not catch the shape errors: each wrong shape surfaces as jsoncpp's
// Json::LogicError from the calculator.
TEST_F(TimeWindowCalculatorTest, SchedulesOfTheWrongShapeRaiseJsoncppErrors) {
  UseZone("UTC");
  const char* cases[] = {
      R"([1, 2])",                                             // not an object
      R"({"times_of_day": {"from": 1, "to": 2}})",             // not a list
      R"({"times_of_day": ["08:00"]})",                        // element of the wrong type
      R"({"times_of_day": [480.5]})",                          // a number but not an integer
      R"({"times_of_day": [{"from": "abc", "to": 5}]})",       // bound not an integer
      R"({"times_of_day": [{"from": 5000000000, "to": 5}]})",  // bound beyond 32 bits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TimeWindow win;
    EXPECT_THROW(calc_.CalTimeWindow(ParseJson(text), 1711926600, win), Json::LogicError);
  }
}

TEST_F(TimeWindowCalculatorTest, CurrentMinuteAgainstAWindow) {
  UseZone("Australia/Lord_Howe");
  time_t now = time(nullptr);
  const int64_t m = calc_.getDayMinutesBySeconds(now);
  // A window around now and its complement; each holds if the clock passes at
  // most one minute boundary while the case runs.
  const TimeWindow around{(m + 1439) % 1440, (m + 2) % 1440};
  const TimeWindow elsewhere{(m + 3) % 1440, (m + 1436) % 1440};
  EXPECT_FALSE(calc_.isOutOfTimeWindow(around));
  EXPECT_TRUE(calc_.isOutOfTimeWindow(elsewhere));
  // [0, 1440] contains every minute, so the current time is never out of it.
  EXPECT_FALSE(calc_.isOutOfTimeWindow(TimeWindow{0, 1440}));

  // The records: the minute of now, then the window it was held against.
  bk::test::LogCapture capture(0);
  // Negative bounds contain no real minute, so the window is always out. That gives a fixed
  // expectation no matter what the clock reads.
  EXPECT_TRUE(calc_.isOutOfTimeWindow(TimeWindow{-7, -3}));
  const auto records = capture.Records();
  ASSERT_EQ(3u, records.size());
  const std::string& tmt = records[0].message;
  ASSERT_NE(std::string::npos, tmt.find(" min="));
  // The minute is taken from the first record, so the second record can be checked exactly without
  // reading the clock again.
  const std::string minute = tmt.substr(tmt.find(" min=") + 5);
  EXPECT_EQ(1, records[1].level);
  EXPECT_EQ(" min=" + minute + " win.window_start=-7 win.window_end=-3", records[1].message);
  EXPECT_EQ("TimeWindowCalculator::isOutOfTimeWindow()", records[1].function);
  EXPECT_EQ("Expired, need to cancel.", records[2].message);
}

}  // namespace
