#include "policy_time/local_time.h"

#include <algorithm>
#include <stdexcept>

namespace bk {

namespace {
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (m 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
}  // namespace

std::tm LocalTime(time_t seconds) {
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return tm;
}

int64_t WallSeconds(const std::tm& tm) {
  return DaysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday) *
             kSecondsPerDay +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

time_t LocalInstant(int64_t wall, ZoneOffset hint, ZoneOffset* found) {
  // An offset g fits when the moment wall - g has offset g. Start from the
  // hint and follow the offset found there; in a gap this swings between the
  // offsets before and after the change, which is how a gap is recognised.
  long tried[3];
  int count = 0;
  long offset = hint.seconds;
  for (;;) {
    const time_t moment = static_cast<time_t>(wall - offset);
    const std::tm tm = LocalTime(moment);
    if (tm.tm_gmtoff == offset) {
      if (found) *found = OffsetOf(tm);
      if (tm.tm_isdst == hint.isdst) return moment;
      // An occurrence with the other flag; the wall time may occur a second
      // time with the hint's flag, an hour away in the usual daylight-saving
      // step. (The hint's own offset, the usual other occurrence, was tried.)
      const long other = offset + (hint.isdst > tm.tm_isdst ? 3600 : -3600);
      if (other == hint.seconds) return moment;
      const time_t second = static_cast<time_t>(wall - other);
      const std::tm tm2 = LocalTime(second);
      if (tm2.tm_gmtoff != other || tm2.tm_isdst != hint.isdst) return moment;
      if (found) *found = OffsetOf(tm2);
      return second;
    }
    tried[count++] = offset;
    offset = tm.tm_gmtoff;
    if (count == 3 || std::find(tried, tried + count, offset) != tried + count) break;
  }
  // No offset fits: the wall time lies in a gap. Clocks went forward, so the
  // offset before the change is the smaller of the two seen.
  const long before = std::min(*std::min_element(tried, tried + count), offset);
  const time_t moment = static_cast<time_t>(wall - before);
  if (found) *found = OffsetOf(LocalTime(moment));
  return moment;
}

ZoneOffset EarliestHint(int64_t wall) {
  // A day before the wall time read as UTC precedes every occurrence of it
  // (no zone is a day ahead of UTC), and no zone changes its offset twice in
  // a day and a half.
  return OffsetOf(LocalTime(static_cast<time_t>(wall - kSecondsPerDay)));
}

ZoneOffset OffsetOfWall(int64_t wall) {
  // The zone's standard offset (glibc's `timezone`, seconds west of UTC, set
  // by tzset) as the guess. Read as standard time, a wall time that occurs
  // once lands on its own moment or within the daylight-saving step of it,
  // where the offset is the same; one that occurs twice lands on its
  // standard-time occurrence; one in a gap lands after the gap.
  static const bool kZoneLoaded = (tzset(), true);
  static_cast<void>(kZoneLoaded);
  return OffsetOf(LocalTime(static_cast<time_t>(wall + ::timezone)));
}

}  // namespace bk
