#include "policy_time/time_window_calculator.h"

#include <json/writer.h>

#include <cstddef>
#include <cstring>

#include "policy_time/local_time.h"
#include "support/log.h"

namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;

// The member `key` of `value`, or null when absent. Like isMember, it is
// jsoncpp's type error to ask this of a value that is neither an object nor null.
template <size_t N>
const Json::Value* Member(const Json::Value& value, const char (&key)[N]) {
  return value.find(key, key + N - 1);
}

// The bounds "from" and "to" of a window element, each null when absent. One
// pass over the members instead of two keyed look-ups: with jsoncpp's tree of
// members the look-ups cost more than the local-time conversion of a window.
// An element that is neither an object nor null gets jsoncpp's type error.
void WindowBounds(const Json::Value& element, const Json::Value*& from, const Json::Value*& to) {
  from = nullptr;
  to = nullptr;
  if (element.type() != Json::objectValue) {
    Member(element, "from");  // null: absent; any other type: jsoncpp raises
    return;
  }
  const Json::Value::const_iterator last = element.end();
  for (Json::Value::const_iterator it = element.begin(); it != last && !(from && to); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    const size_t length = static_cast<size_t>(end - name);
    if (length == 4 && std::memcmp(name, "from", 4) == 0) {
      from = &*it;
    } else if (length == 2 && std::memcmp(name, "to", 2) == 0) {
      to = &*it;
    }
  }
}

}  // namespace

long TimeWindowCalculator::getDayMinutesBySeconds(time_t& tmt) const {
  const std::tm tm = bk::LocalTime(tmt);
  const long minute = static_cast<long>(tm.tm_hour) * 60 + tm.tm_min;
  BK_LOG(1, "TimeWindowCalculator", 0) << " tmt=" << tmt << " min=" << minute;
  return minute;
}

long TimeWindowCalculator::getDayMinutesBySeconds(unsigned long seconds) const {
  time_t tmt = static_cast<time_t>(seconds);
  return getDayMinutesBySeconds(tmt);
}

bool TimeWindowCalculator::isNotInWindow(const TimeWindow& win, long minute) const {
  const bool before = win.window_start > minute;
  const bool after = win.window_end < minute;
  const bool outside = win.window_start > win.window_end ? (before && after) : (before || after);
  if (outside) BK_LOG(3, "TimeWindowCalculator", 0) << "Expired, need to cancel.";
  return outside;
}

bool TimeWindowCalculator::isOutOfTimeWindow(const TimeWindow& win) const {
  time_t now = ::time(nullptr);
  const long minute = getDayMinutesBySeconds(now);
  BK_LOG(1, "TimeWindowCalculator", 0)
      << " min=" << minute << " win.window_start=" << win.window_start
      << " win.window_end=" << win.window_end;
  return isNotInWindow(win, minute);
}

void TimeWindowCalculator::CalTimeWindow(const Json::Value& timming, uint64_t creatTime,
                                         TimeWindow& win) const {
  BK_LOG(0, "TimeWindowCalculator", 0) << " timming=" << timming;
  win.window_start = 0;
  win.window_end = kMinutesPerDay;
  // Read in place (no copy): the description is not changed while we look at it.
  const Json::Value* member = Member(timming, "times_of_day");
  if (member == nullptr) return;
  const Json::Value& times = *member;
  BK_LOG(1, "TimeWindowCalculator", 0) << " times=" << times << " times.size()=" << times.size();

  bool notFound = false;
  // Every tested window writes its " tmt=" trace record. When that level is
  // filtered out, the creation minute is computed once and reused: the same
  // answer without a local-time conversion per window.
  const bool traceEachWindow = bk::log::Enabled(1);
  long minute = -1;
  if (!times.isArray()) {
    // Only a list has elements to look at: jsoncpp raises its type error when
    // an object with members is indexed, and a scalar has no elements.
    if (times.size() > 0) static_cast<void>(times[Json::ArrayIndex{0}]);
  } else {
    for (const Json::Value& element : times) {
      if (element.isInt()) {
        BK_LOG(0, "TimeWindowCalculator", 0) << "It is schedule by discrete time.";
        break;
      }
      const Json::Value* from = nullptr;
      const Json::Value* to = nullptr;
      WindowBounds(element, from, to);
      if (from == nullptr || to == nullptr) continue;

      TimeWindow candidate;
      candidate.window_start = static_cast<int64_t>(from->asInt());
      candidate.window_end = static_cast<int64_t>(to->asInt());
      if (traceEachWindow || minute < 0) {
        minute = getDayMinutesBySeconds(static_cast<unsigned long>(creatTime));
      }
      notFound = isNotInWindow(candidate, minute);
      if (!notFound) {
        win = candidate;
        BK_LOG(1, "TimeWindowCalculator", 0)
            << "is in the window of[" << win.window_start << "," << win.window_end << "]";
        return;
      }
    }
  }
  if (notFound) {
    BK_LOG(3, "TimeWindowCalculator", 0)
        << "creatTime[" << creatTime << "] is not in any schedule window.";
    win.window_end = 0;
  }
}
