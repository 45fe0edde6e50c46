// TimeZoneTest: a fixture for tests whose answers depend on the local zone.
//
// UseZone sets TZ and calls tzset(); TearDown puts back the TZ the process had
// (or unsets it) and calls tzset() again, so no other suite sees the change.
// The zones must exist in the system's time-zone database (package tzdata): a
// missing zone would silently behave as UTC, so UseZone fails the test instead.
// Helpers turn local wall-clock fields into seconds and back with the C
// library alone, independently of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

namespace bk {
namespace test {

struct LocalFields {
  int year, month, day, hour, minute, second;
};

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }

  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Switches the process to `zone` (e.g. "Europe/Berlin").
  void UseZone(const std::string& zone) {
    if (zone != "UTC") {
      const char* dir = std::getenv("TZDIR");
      const std::string path = std::string(dir ? dir : "/usr/share/zoneinfo") + "/" + zone;
      struct stat st;
      ASSERT_EQ(0, ::stat(path.c_str(), &st))
          << "time zone " << zone << " is not installed (package tzdata)";
    }
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

  // Seconds since the epoch of local wall-clock `f` (mktime decides DST).
  static int64_t LocalSeconds(const LocalFields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  }

  // Local wall-clock fields of `seconds`.
  static LocalFields Local(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

inline bool operator==(const LocalFields& a, const LocalFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

inline std::ostream& operator<<(std::ostream& os, const LocalFields& f) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return os << text;
}

}  // namespace test
}  // namespace bk
