// Month grids of a schedule's day selection, laid out like cal(1): weeks
// begin on Sunday (the rows that "month_weeks" counts), three months side by
// side, each day marked
//   '*'  full backup (TestForFull)
//   '+'  backup, not full (Test only)
//   ' '  no backup
// followed by a legend. With colour (ANSI escapes, for a terminal that
// supports them) full-backup days are also shown in bold on green, backup
// days in green and days without a backup dimmed; the marks stay, so nothing
// depends on seeing colour.
//
// Pure function; any thread.
#pragma once

#include <string>

#include "policy_time/day_condition.h"

namespace bk {
namespace cli {

struct CalendarRequest {
  int year = 0;    // first month shown
  int month = 0;   // 1..12
  int months = 3;  // how many, >= 1
  bool colour = false;
};

// The grids and the legend; throws std::out_of_range beyond 9999-12.
std::string RenderCalendar(const DayCondition& condition, const CalendarRequest& request);

// Whether stdout is a terminal that takes ANSI colours (not "dumb", and no
// NO_COLOR in the environment).
bool TerminalWantsColour();

}  // namespace cli
}  // namespace bk
