// policy_time: the policy calendar helpers a product's scheduler uses.
//
//   policy_time
//
// Computes the expiration of a backup kept one month (the end of a month
// kept), selects the backup and full-backup days of a month from a day
// condition, and tells whether a job created at 22:30 is still inside its
// night window at 01:00 and at 03:00. Run with TZ=UTC for the times shown.
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <string>

#include "bkcore/bkcore.h"

int main() {
  namespace pt = boost::posix_time;
  namespace gd = boost::gregorian;

  // Expiration: one calendar month after 31 January is the end of February.
  const pt::ptime created(gd::date(2024, 1, 31), pt::hours(12));
  const uint64_t expires =
      PolicyTimeCalc::CalcExpirationTime(created, POLICY_SPECIFIC_EXPIRATION_MONTHS, 1);
  std::cout << "created " << pt::to_simple_string(created) << ", kept 1 month: expires "
            << pt::to_simple_string(PolicyTimeCalc::ToPtime(expires)) << "\n";

  // Day selection: backups on Sundays, Mondays, Wednesdays and Fridays, full
  // backups on Sundays, never on the last day of a month (31 March 2024 is a
  // Sunday).
  const DayCondition days = bk::ParseDayCondition(
      R"({"week_days": [0, 1, 3, 5], "last_day_excluded": true, "full_week_days": [0]})",
      "example");
  std::cout << "backup days of March 2024:";
  for (int d = 1; d <= 31; ++d) {
    ExtendedTime day;
    day.Init(pt::ptime(gd::date(2024, 3, d), pt::hours(1)));
    if (days.Test(day)) std::cout << " " << d << (days.TestForFull(day) ? "(full)" : "");
  }
  std::cout << "\n";

  // Time window: jobs may run from 22:00 to 02:00.
  Json::Value timing;
  Json::Value window;
  window["from"] = 22 * 60;
  window["to"] = 2 * 60;
  timing["times_of_day"].append(window);
  TimeWindowCalculator calc;
  TimeWindow win;
  const pt::ptime jobCreated(gd::date(2024, 3, 4), pt::hours(22) + pt::minutes(30));
  calc.CalTimeWindow(timing, PolicyTimeCalc::ToInt(jobCreated), win);
  std::cout << "window of a job created at 22:30: " << win.window_start << ".." << win.window_end
            << " (minutes)\n";
  for (long minute : {60L, 180L}) {
    std::cout << "at minute " << minute << ": "
              << (calc.isNotInWindow(win, minute) ? "outside" : "inside") << " the window\n";
  }
  return 0;
}
