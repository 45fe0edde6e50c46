/*
 * Evaluates a schedule for one day by making an ExtendedTime at that date's midnight and asking
 * the DayCondition both Test and TestForFull.
 */
#include "tools/bkctl/output/day_selection.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "policy_time/extended_time.h"

namespace bk {
namespace cli {

DayMark SelectDay(const DayCondition& condition, const boost::gregorian::date& day) {
  ExtendedTime extended;
  extended.Init(boost::posix_time::ptime(day));
  DayMark mark;
  mark.backup = condition.Test(extended);
  mark.full = condition.TestForFull(extended);
  return mark;
}

}  // namespace cli
}  // namespace bk
