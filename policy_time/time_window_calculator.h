// TimeWindowCalculator: the time windows of a backup schedule.
//
// A schedule's timing is a JSON description whose "times_of_day" lists the
// windows of the day in which its jobs may run ({"from": m, "to": m}, minutes
// since local midnight, both bounds inclusive, from > to crossing midnight), or
// discrete times of day (integers). CalTimeWindow picks the first window that
// holds a job's creation minute; isOutOfTimeWindow later tells whether the
// current minute has left it.
//
// No state: any thread may call any operation at once. Nothing is caught:
// jsoncpp's type and conversion errors (Json::LogicError) reach the caller for
// a description of the wrong shape, and a second count that localtime_r cannot
// convert raises std::runtime_error. A creation minute outside every window is
// not an error; it is reported through the window (0, 0).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>

struct TimeWindow {
  int64_t window_start = 0;  // first minute of the window since local midnight
  int64_t window_end = 0;    // last minute; below window_start: crosses midnight
};

class TimeWindowCalculator {
 public:
  // Minutes since local midnight of `tmt` (hours * 60 + minutes, 0..1439).
  long getDayMinutesBySeconds(time_t& tmt) const;
  long getDayMinutesBySeconds(unsigned long seconds) const;

  // True when `minute` lies outside `win` (logged as "Expired, need to cancel.").
  bool isNotInWindow(const TimeWindow& win, long minute) const;

  // True when the current local minute lies outside `win`.
  bool isOutOfTimeWindow(const TimeWindow& win) const;

  // Writes into `win` the window of `timming` that holds the minute of
  // `creatTime`: the whole day (0, 1440) when there are no windows or the
  // schedule is by discrete times, (0, 0) when no window holds it.
  void CalTimeWindow(const Json::Value& timming, uint64_t creatTime, TimeWindow& win) const;
};
