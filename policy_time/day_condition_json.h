// Day-conditions files: a DayCondition written as JSON.
//
//   {"week_days": [1, 3, 5], "month_weeks": [0, 1, 2, 3, 4, 5],
//    "month_days": [1, 15], "last_day_excluded": true,
//    "full_week_days": [0], "full_last_day_excluded": false}
//
// week_days are 0..6 (Sunday 0), month_weeks 0..5 (rows of a calendar whose
// weeks begin on Sunday), month_days 1..31; the same keys prefixed "full_"
// select full backups. A missing list selects everything, an empty list
// selects nothing; a missing flag is false. Anything else (malformed JSON, a
// wrong type, an entry out of range, an unknown key) raises
// DayConditionFormatError with a message that names the source and the key.
// Stateless; any thread.
#pragma once

#include <stdexcept>
#include <string>

#include "policy_time/day_condition.h"

namespace bk {

class DayConditionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the file at `path`; DayCondition::source is set to `path`.
DayCondition LoadDayConditionFile(const std::string& path);

// Parses `text`; `source` names it in errors and becomes DayCondition::source.
DayCondition ParseDayCondition(const std::string& text, const std::string& source);

}  // namespace bk
