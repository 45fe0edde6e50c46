// DayCondition: the day selection of a backup schedule.
//
// Selects the days that run a backup, and separately the days that run a full
// backup, by weekday, by week row of the month and by day of the month (a day
// must be selected by all three), optionally leaving out the last day of each
// month. A plain record: its owner fills it and may then test it from any
// number of threads, as long as nobody writes it meanwhile. A day is handed
// over as an ExtendedTime prepared by Init. A test raises std::out_of_range
// ("bitset::test") only for an ExtendedTime that Init did not fill.
#pragma once

#include <bitset>
#include <string>

#include "policy_time/extended_time.h"

struct DayCondition {
  // Where the record was filled from (a schedule name or the path of the file
  // it was read from), for the filler's own diagnostics; no test reads it.
  std::string source;

  std::bitset<7> week_days;    // bit 0 Sunday ... bit 6 Saturday
  std::bitset<6> month_weeks;  // bit k: week row k of the month (rows begin on Sunday)
  std::bitset<31> month_days;  // bit d-1: day d of the month
  std::bitset<7> full_week_days;
  std::bitset<6> full_month_weeks;
  std::bitset<31> full_month_days;
  bool last_day_excluded = false;       // the last day of a month never runs a backup
  bool full_last_day_excluded = false;  // ... never runs a full backup

  // True when the schedule runs a backup on `day`. `day` is only read.
  bool Test(ExtendedTime& day) const;
  // True when the schedule runs a full backup on `day`. `day` is only read.
  bool TestForFull(ExtendedTime& day) const;
};
