// ExtendedTime: one day of a backup schedule, prepared for the day tests.
//
// Holds a local wall-clock moment together with the start of its day and the
// calendar breakdown of that day, so that any number of DayCondition tests can
// read them without converting again. A plain record: the caller owns it, fills
// it with Init and may then share it read-only between threads. Init raises
// std::out_of_range ("tm unable to handle ...") for a moment that is not a
// date-time. No time-zone conversion happens here.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>

struct ExtendedTime {
  boost::posix_time::ptime moment;     // the moment given to Init
  boost::posix_time::ptime day_start;  // 00:00:00 of the day of `moment`
  // The calendar breakdown of `moment` with hours, minutes and seconds 0;
  // tm_isdst is -1, the zone offset and name are zero and null.
  std::tm day_tm{};

  // Fills all three fields from `t`.
  void Init(boost::posix_time::ptime t);

  // True when day_tm is the last day of its month (Gregorian leap years).
  bool IsLastDayOfMonth() const;
};
