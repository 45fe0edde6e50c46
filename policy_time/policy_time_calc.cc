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

// A date with its year, month and day. Boost keeps a date as a day number and
// breaks it down anew on every query, which costs as much as the rest of an
// expiration together; carrying the breakdown lets it be done at most once.
struct CalendarDay {
  date day;
  date::ymd_type ymd;

  static CalendarDay Of(int64_t year, int month, int dayOfMonth) {
    const date::ymd_type ymd(static_cast<unsigned short>(CheckedYear(year)),
                             static_cast<unsigned short>(month),
                             static_cast<unsigned short>(dayOfMonth));
    return {date(ymd.year, ymd.month, ymd.day), ymd};
  }
  static CalendarDay Of(const date& d) {
    return {d, d.is_special() ? date::ymd_type(kMinYear, 1, 1) : d.year_month_day()};
  }
};

// The local day of a broken-down time, with the calendar's range checks; the
// year is checked before Boost narrows it to 16 bits.
CalendarDay LocalDay(const std::tm& tm) {
  return CalendarDay::Of(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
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
CalendarDay AddDays(const date& d, int64_t n) {
  if (d.is_special()) return CalendarDay::Of(d + boost::gregorian::days(n));
  static const int64_t kLastDay = date(kMaxYear, 12, 31).day_number();
  static const int64_t kFirstDay = date(kMinYear, 1, 1).day_number();
  const int64_t target = static_cast<int64_t>(d.day_number()) + n;
  if (target > kLastDay || target < kFirstDay) throw boost::gregorian::bad_year();
  return CalendarDay::Of(d + boost::gregorian::days(n));
}

// `d` plus `n` calendar months under the month iterator's end-of-month rule:
// the last day of a month maps to the last day of the target month, any other
// day keeps its number, reduced to the target month's length. Computed in 64
// bits because Boost's own month functor narrows the count to 16 bits. A
// special date stays special.
CalendarDay AddMonths(const date& d, int64_t n) {
  if (d.is_special()) return CalendarDay::Of(d);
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
  return CalendarDay::Of(year, month, dayOfMonth);
}

// Seconds since the epoch of local day `c` (not special) at time of day `tod`,
// fractions dropped; mktime decides daylight saving. Fills the fields that
// boost's to_tm fills, from the breakdown at hand.
uint64_t LocalSeconds(const CalendarDay& c, const time_duration& tod) {
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int month0 = c.ymd.month - 1;
  std::tm tm{};
  tm.tm_year = c.ymd.year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = c.ymd.day;
  tm.tm_wday = static_cast<int>((c.day.day_number() + 1) % 7);  // day number 0 was a Monday
  tm.tm_yday = kDaysBefore[month0] + c.ymd.day - 1 +
               (month0 > 1 && Calendar::is_leap_year(c.ymd.year) ? 1 : 0);
  tm.tm_hour = static_cast<int>(tod.hours());
  tm.tm_min = static_cast<int>(tod.minutes());
  tm.tm_sec = static_cast<int>(tod.seconds());
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&tm));
}

}  // namespace

ptime PolicyTimeCalc::ToPtime(uint64_t seconds) {
  const std::tm tm = bk::LocalTime(static_cast<time_t>(seconds));
  return ptime(LocalDay(tm).day, time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec));
}

uint64_t PolicyTimeCalc::ToInt(const ptime& t) {
  // A special value raises boost's own "tm unable to handle ..." error.
  if (t.is_special()) boost::posix_time::to_tm(t);
  return LocalSeconds(CalendarDay::Of(t.date()), t.time_of_day());
}

uint64_t PolicyTimeCalc::CalcExpirationTime(ptime creationTime,
                                            const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                            uint64_t timeValue) {
  // DATE does not read the creation time: it is only broken down (which costs
  // as much as the rest of a DATE expiration) for the other units or the log.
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

  // The expiry is kept as day and time of day; their ptime is only built for
  // the log line and for the errors of special values.
  CalendarDay expireDay = CalendarDay::Of(date(boost::gregorian::not_a_date_time));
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
  BK_LOG(2, "PolicyTimeCalc", 0) << " expire=" << ptime(expireDay.day, expireTime);
  if (expireDay.day.is_special() || expireTime.is_special()) {
    return ToInt(ptime(expireDay.day, expireTime));  // raises boost's error
  }
  return LocalSeconds(expireDay, expireTime);
}

bool PolicyTimeCalc::IsDateTommorowAndUp(uint64_t seconds) {
  const ptime givenDate(LocalDay(bk::LocalTime(static_cast<time_t>(seconds))).day);
  const ptime currentDate(LocalDay(bk::LocalTime(::time(nullptr))).day);
  BK_LOG(2, "PolicyTimeCalc", 0) << " currentDate=" << currentDate << " givenDate=" << givenDate;
  const bool isDateTommorowAndUp = givenDate > currentDate;
  BK_LOG(2, "PolicyTimeCalc", 0) << " isDateTommorowAndUp=" << isDateTommorowAndUp;
  return isDateTommorowAndUp;
}
