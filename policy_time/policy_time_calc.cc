#include "policy_time/policy_time_calc.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <ctime>

#include "policy_time/local_time.h"
#include "support/log.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Calendar = boost::gregorian::gregorian_calendar;

constexpr int64_t kMinYear = 1400;
constexpr int64_t kMaxYear = 9999;

const char* UnitName(POLICY_SPECIFIC_EXPIRATION_UNIT_E unit) {
  switch (unit) {
    case POLICY_SPECIFIC_EXPIRATION_DATE:
      return "POLICY_SPECIFIC_EXPIRATION_DATE";
    case POLICY_SPECIFIC_EXPIRATION_DAYS:
      return "POLICY_SPECIFIC_EXPIRATION_DAYS";
    case POLICY_SPECIFIC_EXPIRATION_WEEKS:
      return "POLICY_SPECIFIC_EXPIRATION_WEEKS";
    case POLICY_SPECIFIC_EXPIRATION_MONTHS:
      return "POLICY_SPECIFIC_EXPIRATION_MONTHS";
    case POLICY_SPECIFIC_EXPIRATION_YEARS:
      return "POLICY_SPECIFIC_EXPIRATION_YEARS";
  }
  return "unknown expiration unit";
}

int64_t CheckedYear(int64_t year) {
  if (year < kMinYear || year > kMaxYear) throw boost::gregorian::bad_year();
  return year;
}

// The local day of a broken-down time, with the calendar's range checks; the
// year is checked before Boost narrows it to 16 bits.
date LocalDay(const std::tm& tm) {
  return date(static_cast<unsigned short>(CheckedYear(static_cast<int64_t>(tm.tm_year) + 1900)),
              static_cast<unsigned short>(tm.tm_mon + 1), static_cast<unsigned short>(tm.tm_mday));
}

// The retention count `timeValue` times `factor` (1, 7 or 12). A count that
// does not fit in 32 signed bits, before or after the multiplication, lies far
// beyond the calendar: report it as the calendar's range error rather than let
// it wrap into a short (or negative) retention.
int64_t RetentionCount(uint64_t timeValue, int64_t factor) {
  if (timeValue > static_cast<uint64_t>(INT32_MAX / factor)) throw boost::gregorian::bad_year();
  return static_cast<int64_t>(timeValue) * factor;
}

// `d` plus `n` days. Boost's day-number conversion silently wraps past the
// year 9999, so the range is checked here. A special date stays special.
date AddDays(const date& d, int64_t n) {
  if (d.is_special()) return d + boost::gregorian::days(n);
  static const int64_t kLastDay = date(kMaxYear, 12, 31).day_number();
  static const int64_t kFirstDay = date(kMinYear, 1, 1).day_number();
  const int64_t target = static_cast<int64_t>(d.day_number()) + n;
  if (target > kLastDay || target < kFirstDay) throw boost::gregorian::bad_year();
  return d + boost::gregorian::days(n);
}

// `d` plus `n` calendar months under the month iterator's end-of-month rule:
// the last day of a month maps to the last day of the target month, any other
// day keeps its number, reduced to the target month's length. Computed in 64
// bits because Boost's own month functor narrows the count to 16 bits. A
// special date stays special.
date AddMonths(const date& d, int64_t n) {
  if (d.is_special()) return d;
  const date::ymd_type ymd = d.year_month_day();
  const int64_t total = static_cast<int64_t>(ymd.year) * 12 + (ymd.month - 1) + n;
  int64_t year = total / 12;
  int64_t month0 = total % 12;
  if (month0 < 0) {
    month0 += 12;
    --year;
  }
  year = CheckedYear(year);
  const unsigned short month = static_cast<unsigned short>(month0 + 1);
  const unsigned short targetEnd =
      Calendar::end_of_month_day(static_cast<unsigned short>(year), month);
  const unsigned short dayOfMonth = ymd.day == Calendar::end_of_month_day(ymd.year, ymd.month)
                                        ? targetEnd
                                        : std::min<unsigned short>(ymd.day, targetEnd);
  return date(static_cast<unsigned short>(year), month, dayOfMonth);
}

// Wall-clock seconds (since 1970-01-01 00:00 read as UTC) of local day `d`
// (not special) at time of day `tod`, fractions of a second dropped.
int64_t WallSeconds(const date& d, const time_duration& tod) {
  static const int64_t kEpochDay = date(1970, 1, 1).day_number();
  return (static_cast<int64_t>(d.day_number()) - kEpochDay) * 86400 + tod.total_seconds();
}

}  // namespace

ptime PolicyTimeCalc::ToPtime(uint64_t seconds) {
  const std::tm tm = bk::LocalTime(static_cast<time_t>(seconds));
  return ptime(LocalDay(tm), time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec));
}

uint64_t PolicyTimeCalc::ToInt(const ptime& t) {
  // A special value raises boost's own "tm unable to handle ..." error.
  std::tm tm = boost::posix_time::to_tm(t);
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&tm));
}

uint64_t PolicyTimeCalc::CalcExpirationTime(ptime creationTime,
                                            const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                            uint64_t timeValue) {
  return CalcExpirationTime(creationTime, unit, timeValue, nullptr);
}

uint64_t PolicyTimeCalc::CalcExpirationTime(uint64_t creationSeconds,
                                            const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                            uint64_t timeValue) {
  const std::tm tm = bk::LocalTime(static_cast<time_t>(creationSeconds));
  const bk::ZoneOffset offset = bk::OffsetOf(tm);
  return CalcExpirationTime(ptime(LocalDay(tm), time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec)),
                            unit, timeValue, &offset);
}

// `creationOffset` is the UTC offset and daylight-saving flag of the creation
// moment when the caller knows them (it gave seconds); otherwise they are
// those of the creation's wall time, its standard-time occurrence when that
// time occurs twice.
uint64_t PolicyTimeCalc::CalcExpirationTime(ptime creationTime,
                                            const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                            uint64_t timeValue,
                                            const bk::ZoneOffset* creationOffset) {
  // DATE does not read the creation time: it is only split for the log line.
  date creationDate(boost::gregorian::not_a_date_time);
  time_duration time(boost::posix_time::not_a_date_time);
  if (unit != POLICY_SPECIFIC_EXPIRATION_DATE || bk::log::Enabled(2)) {
    creationDate = creationTime.date();
    time = creationTime - ptime(creationDate);
  }
  BK_LOG(2, "PolicyTimeCalc", 0) << " creationTime=" << creationTime
                                 << " creationDate=" << creationDate
                                 << " timeUnit=" << UnitName(unit) << " timeValue=" << timeValue
                                 << " time=" << time;

  date expireDay(boost::gregorian::not_a_date_time);
  time_duration expireTime = time;
  switch (unit) {
    case POLICY_SPECIFIC_EXPIRATION_DATE:
      expireDay = LocalDay(bk::LocalTime(static_cast<time_t>(timeValue)));
      expireTime = time_duration(0, 0, 0);
      break;
    case POLICY_SPECIFIC_EXPIRATION_DAYS:
      expireDay = AddDays(creationDate, RetentionCount(timeValue, 1));
      break;
    case POLICY_SPECIFIC_EXPIRATION_WEEKS:
      expireDay = AddDays(creationDate, RetentionCount(timeValue, 7));
      break;
    case POLICY_SPECIFIC_EXPIRATION_MONTHS:
      expireDay = AddMonths(creationDate, RetentionCount(timeValue, 1));
      break;
    case POLICY_SPECIFIC_EXPIRATION_YEARS:
      expireDay = AddMonths(creationDate, RetentionCount(timeValue, 12));
      break;
  }
  BK_LOG(2, "PolicyTimeCalc", 0) << " expire=" << ptime(expireDay, expireTime);
  if (expireDay.is_special() || expireTime.is_special()) {
    return ToInt(ptime(expireDay, expireTime));  // raises boost's error
  }

  // Back to seconds. A wall time that occurs twice (clocks going back) is the
  // occurrence with the creation's daylight-saving flag, so DAYS 0 gives the
  // creation moment itself; DATE's midnight is the earlier one, the start of
  // the day. A wall time that does not occur (clocks going forward) is read
  // with the offset in force before the change: 02:30 in a 02:00-03:00 gap
  // expires at 03:30, never before the retention it was given.
  const int64_t wall = WallSeconds(expireDay, expireTime);
  bk::ZoneOffset hint;
  if (unit == POLICY_SPECIFIC_EXPIRATION_DATE) {
    hint = bk::EarliestHint(wall);
  } else if (creationOffset != nullptr) {
    hint = *creationOffset;
  } else {
    hint = bk::OffsetOfWall(WallSeconds(creationDate, time));
  }
  return static_cast<uint64_t>(bk::LocalInstant(wall, hint));
}

bool PolicyTimeCalc::IsDateTommorowAndUp(uint64_t seconds) {
  const ptime givenDate(LocalDay(bk::LocalTime(static_cast<time_t>(seconds))));
  const ptime currentDate(LocalDay(bk::LocalTime(::time(nullptr))));
  BK_LOG(2, "PolicyTimeCalc", 0) << " currentDate=" << currentDate << " givenDate=" << givenDate;
  const bool isDateTommorowAndUp = givenDate > currentDate;
  BK_LOG(2, "PolicyTimeCalc", 0) << " isDateTommorowAndUp=" << isDateTommorowAndUp;
  return isDateTommorowAndUp;
}
