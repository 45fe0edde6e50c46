/*
 * Fills the day record from a moment, truncating its breakdown to midnight, and tells whether that
 * day ends its month.
 */
#include "policy_time/extended_time.h"

#include <boost/date_time/gregorian/conversion.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

void ExtendedTime::Init(boost::posix_time::ptime t) {
  moment = t;
  day_tm = boost::posix_time::to_tm(t);
  day_tm.tm_isdst = -1;
  day_tm.tm_sec = 0;
  day_tm.tm_min = 0;
  day_tm.tm_hour = 0;
  day_start = boost::posix_time::ptime(boost::gregorian::date_from_tm(day_tm));
}

bool ExtendedTime::IsLastDayOfMonth() const {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day_tm.tm_mon < 0 || day_tm.tm_mon > 11) return false;  // not filled by Init
  const long year = static_cast<long>(day_tm.tm_year) + 1900;
  // Gregorian rule: 2000 is a leap year and 1900 is not, so 1900-02-28 is a last day and
  // 2000-02-28 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int length = kMonthDays[day_tm.tm_mon] + (day_tm.tm_mon == 1 && leap ? 1 : 0);
  return day_tm.tm_mday == length;
}
