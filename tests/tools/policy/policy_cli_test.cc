// bkctl expire / days / window, run as a child process with its own TZ:
// their output lines, and the exit status and message of each kind of error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using Outcome = bk::testing::BkctlOutcome;

// Runs each bkctl invocation with TZ set for the child, so local-time results follow the case's
// zone. dir_ is filled in SetUp so the case tables can name files inside the test directory.
class PolicyCliTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = run_.dir(); }

  // Writes `text` to a file of the test's directory and returns its path.
  std::string File(const std::string& name, const std::string& text) {
    // The returned path is what the cases pass as --conditions or --schedule.
    return run_.File(name, text);
  }

  // Runs bkctl with `args` in time zone `zone`, `input` on its standard input.
  Outcome Run(const std::vector<std::string>& args, const std::string& zone = "Europe/Berlin",
              const std::string& input = "") {
    // The zone reaches the child only as the environment entry "TZ=<zone>". The default of
    // Europe/Berlin applies when a case names none.
    return run_.Run(args, input, "TZ=" + zone);
  }

  bk::testing::BkctlRunner run_;
  std::string dir_;
};

// One bkctl call with its expected result. In these tables exit code 0 is success, 1 a failure
// while computing and 2 refused arguments or input.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  const char* zone;
  int exitCode;
  std::string out;  // exact standard output
  std::string err;  // a part of standard error, or empty for none expected
};

// Standard output must match exactly. An empty expected err also asserts that bkctl printed
// nothing on stderr, so unexpected warnings fail the case.
void Check(const CliCase& c, const Outcome& o) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
  EXPECT_EQ(c.out, o.out);
  if (c.err.empty()) {
    EXPECT_EQ("", o.err);
  } else {
    EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
  }
}

// 1706691600 is 31 Jan 2024 10:00 Berlin, and one month later gives 1709197200, 29 Feb 10:00, so
// the day is clamped to the month's end. The "date" unit turns 1710078300 (10 Mar 14:45 Berlin)
// into that day's local midnight, 1710025200. A day added on 30 Mar 12:00 gives 31 Mar 12:00,
// 82800 s (23 h) later. 29 Feb 2024 13:05 in New York plus a year is 28 Feb 2025 13:05.
TEST_F(PolicyCliTest, Expire) {
  const CliCase cases[] = {
      {"31 Jan + 1 month",
       {"expire", "--created", "1706691600", "--unit", "months", "--value", "1"},
       "Europe/Berlin",
       0,
       "1709197200\n",
       ""},
      {"date: local midnight",
       {"expire", "--created", "0", "--unit", "date", "--value", "1710078300"},
       "Europe/Berlin",
       0,
       "1710025200\n",
       ""},
      {"1 day across spring forward: 23 hours",
       {"expire", "--created", "1711796400", "--unit", "days", "--value", "1"},
       "Europe/Berlin",
       0,
       "1711879200\n",
       ""},
      {"29 Feb + 1 year",
       {"expire", "--created", "1709229900", "--unit", "years", "--value", "1"},
       "America/New_York",
       0,
       "1740765900\n",
       ""},
      {"2^32 + 1 days does not wrap to one day",
       {"expire", "--created", "1706691600", "--unit", "days", "--value", "4294967297"},
       "Europe/Berlin",
       1,
       "",
       "Year is out of valid range: 1400..9999"},
      {"unknown unit",
       {"expire", "--created", "1", "--unit", "fortnights", "--value", "1"},
       "UTC",
       2,
       "",
       "--unit must be one of"},
      {"negative creation",
       {"expire", "--created", "-5", "--unit", "days", "--value", "1"},
       "UTC",
       2,
       "",
       "--created must be a decimal integer from 0 to 9223372036854775807"},
      {"value beyond 64 bits",
       {"expire", "--created", "1", "--unit", "days", "--value", "18446744073709551616"},
       "UTC",
       2,
       "",
       "--value must be"},
      {"missing value", {"expire", "--created", "1", "--unit", "days"}, "UTC", 2, "", "--value"},
      // Seconds are a time_t: 2^63 and above would wrap to before 1970.
      {"creation at 2^64-1 does not wrap to 1969",
       {"expire", "--created", "18446744073709551615", "--unit", "days", "--value", "1"},
       "UTC",
       2,
       "",
       "--created must be a decimal integer from 0 to 9223372036854775807"},
      {"date at 2^63 does not wrap",
       {"expire", "--created", "0", "--unit", "date", "--value", "9223372036854775808"},
       "UTC",
       2,
       "",
       "--value must be a decimal integer from 0 to 9223372036854775807"},
      {"date ignores a creation moment beyond the calendar",
       {"expire", "--created", "9223372036854775807", "--unit", "date", "--value", "1710078300"},
       "UTC",
       0,
       "1710028800\n",
       ""},
      {"hexadecimal",
       {"expire", "--created", "0x10", "--unit", "days", "--value", "1"},
       "UTC",
       2,
       "",
       "--created must be"},
      {"exponent",
       {"expire", "--created", "1e9", "--unit", "days", "--value", "1"},
       "UTC",
       2,
       "",
       "--created must be"},
      {"json",
       {"expire", "--created", "1706691600", "--unit", "months", "--value", "1", "-o", "json"},
       "Europe/Berlin",
       0,
       R"({"created":1706691600,"expire":1709197200,"unit":"months","value":1})"
       "\n",
       ""},
  };
  // Each case runs in its own zone.
  for (const CliCase& c : cases) Check(c, Run(c.args, c.zone));
}

// The conditions pick Mondays and Thursdays, but 29 Feb, a Thursday, is the month's last day and
// is left out. Of the two Sundays shown, only 3 Mar is marked full, matching the week-row
// condition.
TEST_F(PolicyCliTest, Days) {
  // This file serves every case below that names it, so the error cases vary only the argument
  // they test.
  const std::string conditions = File(
      "conditions.json",
      R"({"week_days": [1, 4], "last_day_excluded": true, "full_week_days": [0], "full_month_weeks": [1]})");
  const CliCase cases[] = {
      {"Mondays and Thursdays, the last day left out, full on Sundays of week row 1",
       {"days", "--conditions", conditions, "--from", "2024-02-25", "--count", "10"},
       "UTC",
       0,
       "2024-02-25 backup=0 full=0\n"
       "2024-02-26 backup=1 full=0\n"
       "2024-02-27 backup=0 full=0\n"
       "2024-02-28 backup=0 full=0\n"
       "2024-02-29 backup=0 full=0\n"
       "2024-03-01 backup=0 full=0\n"
       "2024-03-02 backup=0 full=0\n"
       "2024-03-03 backup=0 full=1\n"
       "2024-03-04 backup=1 full=0\n"
       "2024-03-05 backup=0 full=0\n",
       ""},
      {"an empty list selects nothing",
       {"days", "--conditions", File("none.json", R"({"month_days": []})"), "--from", "2024-01-01",
        "--count", "2"},
       "UTC",
       0,
       "2024-01-01 backup=0 full=1\n2024-01-02 backup=0 full=1\n",
       ""},
      {"malformed file",
       {"days", "--conditions", File("bad.json", R"({"week_days": [1,)"), "--from", "2024-01-01",
        "--count", "1"},
       "UTC",
       2,
       "",
       "not valid JSON"},
      {"weekday 7",
       {"days", "--conditions", File("w7.json", R"({"week_days": [7]})"), "--from", "2024-01-01",
        "--count", "1"},
       "UTC",
       2,
       "",
       "\"week_days\" entry 7 is out of range 0..6"},
      {"day 32",
       {"days", "--conditions", File("d32.json", R"({"full_month_days": [32]})"), "--from",
        "2024-01-01", "--count", "1"},
       "UTC",
       2,
       "",
       "\"full_month_days\" entry 32 is out of range 1..31"},
      {"missing file",
       {"days", "--conditions", dir_ + "/absent.json", "--from", "2024-01-01", "--count", "1"},
       "UTC",
       2,
       "",
       "cannot be read: No such file or directory"},
      {"no such date",
       {"days", "--conditions", conditions, "--from", "2023-02-29", "--count", "1"},
       "UTC",
       2,
       "",
       "--from must be a date YYYY-MM-DD"},
      {"past the calendar",
       {"days", "--conditions", conditions, "--from", "9999-12-31", "--count", "2"},
       "UTC",
       2,
       "",
       "runs past 9999-12-31"},
  };
  // Bad entries are refused with exit 2, and the message names the key, the entry and its allowed
  // range. A start of 9999-12-31 with a count of 2 would need a day past the calendar.
  for (const CliCase& c : cases) Check(c, Run(c.args, c.zone));
}

// Bounds are minutes of the day. A range whose "from" exceeds its "to", like 1320 to 120, runs
// across midnight. "0 0" means no window holds the moment, and "0 1440" means the whole day.
TEST_F(PolicyCliTest, Window) {
  // 1711919400 is 23:10 in Berlin, minute 1390, which falls inside 1320..120. In New York the same
  // moment is 17:10, minute 1030, outside both ranges. 1711879200 is 12:00 Berlin, minute 720.
  const std::string two =
      R"({"times_of_day": [{"from": 60, "to": 300}, {"from": 1320, "to": 120}]})";
  const std::string schedule = File("schedule.json", two);
  const CliCase cases[] = {
      {"23:10 Berlin: the window across midnight",
       {"window", "--schedule", schedule, "--created", "1711919400"},
       "Europe/Berlin",
       0,
       "1320 120\n",
       ""},
      {"12:00 Berlin: in no window",
       {"window", "--schedule", schedule, "--created", "1711879200"},
       "Europe/Berlin",
       0,
       "0 0\n",
       ""},
      {"the same moment is 17:10 in New York",
       {"window", "--schedule", schedule, "--created", "1711919400"},
       "America/New_York",
       0,
       "0 0\n",
       ""},
      {"no windows: the whole day",
       {"window", "--schedule", File("all.json", "{}"), "--created", "1711879200"},
       "UTC",
       0,
       "0 1440\n",
       ""},
      {"not JSON",
       {"window", "--schedule", File("bad.json", "{\"times_of"), "--created", "1"},
       "UTC",
       2,
       "",
       "is not valid JSON"},
      {"bound of the wrong type",
       {"window", "--schedule",
        File("type.json", R"({"times_of_day": [{"from": "1am", "to": 300}]})"), "--created", "1"},
       "UTC",
       2,
       "",
       "has the wrong shape"},
      {"not an object",
       {"window", "--schedule", File("list.json", "[1, 2]"), "--created", "1"},
       "UTC",
       2,
       "",
       "has the wrong shape"},
      // What the calculation passes over is said on stderr; the window stays.
      {"an element without bounds is skipped",
       {"window", "--schedule",
        File("half.json", R"({"times_of_day": [{"from": 60}, {"from": 1320, "to": 120}]})"),
        "--created", "1711919400"},
       "Europe/Berlin",
       0,
       "1320 120\n",
       "bkctl: window: warning: the schedule in " + dir_ +
           "/half.json: times_of_day[0] has no \"from\" and \"to\": ignored"},
      {"a bound past the end of the day",
       {"window", "--schedule", File("long.json", R"({"times_of_day": [{"from": 0, "to": 2000}]})"),
        "--created", "1711879200"},
       "UTC",
       0,
       "0 2000\n",
       "times_of_day[0] \"to\" 2000 is not a minute of the day from 0 to 1440"},
      {"a discrete time ends the walk",
       {"window", "--schedule",
        File("discrete.json", R"({"times_of_day": [7, {"from": 60, "to": 120}]})"), "--created",
        "1711879200"},
       "UTC",
       0,
       "0 1440\n",
       "times_of_day[0] is a number (a discrete time): it and every element after it are ignored"},
      {"missing file",
       {"window", "--schedule", dir_ + "/absent.json", "--created", "1"},
       "UTC",
       2,
       "",
       "cannot be read: No such file or directory"},
  };
  // The warning cases still exit 0 and print a window: an element without bounds is skipped, and
  // an oversized "to" is kept as given. A bare number ends the walk, and when no range is left the
  // whole day is printed.
  for (const CliCase& c : cases) Check(c, Run(c.args, c.zone));

  // The schedule may come on standard input.
  Check({"stdin", {}, "", 0, "1320 120\n", ""},
        Run({"window", "--schedule", "-", "--created", "1711919400"}, "Europe/Berlin", two));
  Check({"stdin, not JSON", {}, "", 2, "", "standard input is not valid JSON"},
        Run({"window", "--schedule", "-", "--created", "1"}, "UTC", "]"));
}

}  // namespace
