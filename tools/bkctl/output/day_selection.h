// The day selection of a schedule, as bkctl shows it: `days` prints it a line
// a day, `days --calendar` as month grids. Both read every day through
// SelectDay, so the two views cannot disagree.
//
// Pure function; any thread (the DayCondition is only read). Days are
// 1400-01-01 .. 9999-12-31 (Boost's calendar).
#pragma once

#include <boost/date_time/gregorian/gregorian.hpp>

#include "policy_time/day_condition.h"

namespace bk {
namespace cli {

struct DayMark {
  bool backup = false;  // DayCondition::Test
  bool full = false;    // DayCondition::TestForFull
};

DayMark SelectDay(const DayCondition& condition, const boost::gregorian::date& day);

}  // namespace cli
}  // namespace bk
