// LocalTime: the checked form of localtime_r that the policy calendar uses.
//
// localtime_r fails only for second counts whose year does not fit the broken-
// down form; such a count is reported as std::runtime_error("could not convert
// calendar time to local time") instead of leaving the result unset. Pure
// apart from the process's time-zone data; any thread.
#pragma once

#include <ctime>

namespace bk {

std::tm LocalTime(time_t seconds);

}  // namespace bk
