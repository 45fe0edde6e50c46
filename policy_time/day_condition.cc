#include "policy_time/day_condition.h"

#include <cstddef>

#include "support/log.h"

namespace {

enum class Verdict { kRejected, kExcluded, kSelected };

// The three bitsets must all select the day; only then may the exclusion flag
// remove the last day of the month. Bit positions are read with the checked
// bitset::test, so a breakdown that Init did not produce raises out_of_range.
Verdict Judge(const ExtendedTime& day, const std::bitset<7>& weekDays,
              const std::bitset<6>& monthWeeks, const std::bitset<31>& monthDays,
              bool lastDayExcluded) {
  const long long w = day.day_tm.tm_wday;  // wide: no overflow on junk
  if (!weekDays.test(static_cast<size_t>(w))) return Verdict::kRejected;
  const long long d = day.day_tm.tm_mday;
  if (!monthDays.test(static_cast<size_t>(d - 1))) return Verdict::kRejected;
  // Row of day d in a month calendar whose weeks begin on Sunday.
  const long long k = (d + 5 - w) / 7;
  if (!monthWeeks.test(static_cast<size_t>(k))) return Verdict::kRejected;
  if (lastDayExcluded && day.IsLastDayOfMonth()) return Verdict::kExcluded;
  return Verdict::kSelected;
}

}  // namespace

bool DayCondition::Test(ExtendedTime& day) const {
  switch (Judge(day, week_days, month_weeks, month_days, last_day_excluded)) {
    case Verdict::kExcluded:
      BK_LOG(4, "DayCondition", 0)
          << "This day is Last day of month and it's excluded=" << day.day_tm.tm_mday - 1;
      return false;
    case Verdict::kSelected:
      BK_LOG(2, "DayCondition", 0) << "Today is a great day to run! " << day.day_tm.tm_mday - 1;
      return true;
    case Verdict::kRejected:
      break;
  }
  return false;
}

bool DayCondition::TestForFull(ExtendedTime& day) const {
  switch (Judge(day, full_week_days, full_month_weeks, full_month_days, full_last_day_excluded)) {
    case Verdict::kExcluded:
      BK_LOG(4, "DayCondition", 0)
          << "This day is Last day of month and it's excluded=" << day.day_tm.tm_mday - 1;
      return false;
    case Verdict::kSelected:
      BK_LOG(2, "DayCondition", 0)
          << "Today is a great day to run for full backup! " << day.day_tm.tm_mday - 1;
      return true;
    case Verdict::kRejected:
      break;
  }
  return false;
}
