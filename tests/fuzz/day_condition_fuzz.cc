// Day-conditions files (the reader behind `bkctl days`) and DayCondition on
// arbitrary text.
//
// Beyond not crashing: the only failure is DayConditionFormatError; a
// condition that parses reads back the same when written out as JSON again;
// and for every day of one month (picked from the input, years 1900..2199 so
// that century leap rules come up) Test and TestForFull agree with a
// calendar-based reckoning of weekday, week row (Sundays since day 1) and
// last day of the month.
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "policy_time/day_condition.h"
#include "policy_time/day_condition_json.h"
#include "policy_time/extended_time.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

template <size_t N>
std::string List(const std::bitset<N>& bits, int first) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (!bits.test(i)) continue;
    if (out.size() > 1) out += ",";
    out += std::to_string(static_cast<int>(i) + first);
  }
  return out + "]";
}

std::string ToJson(const DayCondition& c) {
  return "{\"week_days\":" + List(c.week_days, 0) + ",\"month_weeks\":" + List(c.month_weeks, 0) +
         ",\"month_days\":" + List(c.month_days, 1) +
         ",\"last_day_excluded\":" + (c.last_day_excluded ? "true" : "false") +
         ",\"full_week_days\":" + List(c.full_week_days, 0) +
         ",\"full_month_weeks\":" + List(c.full_month_weeks, 0) +
         ",\"full_month_days\":" + List(c.full_month_days, 1) +
         ",\"full_last_day_excluded\":" + (c.full_last_day_excluded ? "true" : "false") + "}";
}

bool Selected(const std::bitset<7>& week, const std::bitset<6>& rows, const std::bitset<31>& days,
              bool lastExcluded, int weekday, int row, int day, bool last) {
  return week.test(weekday) && rows.test(row) && days.test(day - 1) && !(lastExcluded && last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  DayCondition condition;
  try {
    condition = bk::ParseDayCondition(text, "fuzz.json");
  } catch (const bk::DayConditionFormatError&) {
    return 0;
  }

  const DayCondition again = bk::ParseDayCondition(ToJson(condition), "again.json");
  FUZZ_CHECK(again.week_days == condition.week_days && again.month_weeks == condition.month_weeks &&
             again.month_days == condition.month_days &&
             again.last_day_excluded == condition.last_day_excluded &&
             again.full_week_days == condition.full_week_days &&
             again.full_month_weeks == condition.full_month_weeks &&
             again.full_month_days == condition.full_month_days &&
             again.full_last_day_excluded == condition.full_last_day_excluded);

  uint32_t hash = 2166136261u;  // FNV-1a: the month depends on the whole input
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const int year = 1900 + static_cast<int>(hash % 300);
  const int month = 1 + static_cast<int>((hash / 300) % 12);
  const boost::gregorian::date first(year, month, 1);
  const int lastDay = first.end_of_month().day();
  int row = 0;
  for (int d = 1; d <= lastDay; ++d) {
    const boost::gregorian::date day(year, month, d);
    const int weekday = day.day_of_week().as_number();
    if (d > 1 && weekday == 0) ++row;
    ExtendedTime extended;
    extended.Init(boost::posix_time::ptime(day, boost::posix_time::hours(hash % 24)));
    const bool last = d == lastDay;
    FUZZ_CHECK(extended.IsLastDayOfMonth() == last);
    FUZZ_CHECK(condition.Test(extended) ==
               Selected(condition.week_days, condition.month_weeks, condition.month_days,
                        condition.last_day_excluded, weekday, row, d, last));
    FUZZ_CHECK(condition.TestForFull(extended) ==
               Selected(condition.full_week_days, condition.full_month_weeks,
                        condition.full_month_days, condition.full_last_day_excluded, weekday, row,
                        d, last));
  }
  return 0;
}
