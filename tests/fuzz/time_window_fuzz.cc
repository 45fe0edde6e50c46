// TimeWindowCalculator::CalTimeWindow on arbitrary JSON values and creation
// moments.
//
// The input is five bytes of creation moment (seconds, below 2^40 so that
// local time can always be computed) followed by JSON text; text that
// jsoncpp's reader rejects is skipped, anything it accepts is handed over as
// it is. Beyond not crashing: jsoncpp's own exceptions (Json::Exception, for a
// description of the wrong shape) are the only ones that may escape, and a
// result must be the first window of "times_of_day", before any discrete time,
// that holds the creation minute (both bounds inclusive, from > to crossing
// midnight); else the whole day (0, 1440) when no window was tried, or (0, 0)
// when windows were tried and none held it. Local time is Europe/Berlin, so
// the daylight-saving changes are in reach.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "policy_time/time_window_calculator.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool Inside(int64_t start, int64_t end, long minute) {
  return start <= end ? (start <= minute && minute <= end) : (minute >= start || minute <= end);
}

// The window a description must yield, reckoned from the documented rules.
TimeWindow Expected(const Json::Value& timming, long minute) {
  TimeWindow win{0, 24 * 60};
  const Json::Value* times =
      timming.isObject() ? timming.find("times_of_day", "times_of_day" + 12) : nullptr;
  if (times == nullptr || !times->isArray()) return win;
  bool tried = false;
  for (const Json::Value& element : *times) {
    if (element.isInt()) break;
    if (!element.isObject()) continue;
    const Json::Value* from = element.find("from", "from" + 4);
    const Json::Value* to = element.find("to", "to" + 2);
    if (from == nullptr || to == nullptr) continue;
    const TimeWindow candidate{from->asInt(), to->asInt()};
    if (Inside(candidate.window_start, candidate.window_end, minute)) return candidate;
    tried = true;
  }
  if (tried) win.window_end = 0;
  return win;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    bk::fuzz::QuietLog();
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)ready;

  bk::fuzz::Input input(data, size);
  const uint64_t creatTime = input.Number(5);
  const std::string text = input.Rest();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value timming;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &timming, &errors)) return 0;

  TimeWindowCalculator calculator;
  TimeWindow win{-7, -7};
  try {
    calculator.CalTimeWindow(timming, creatTime, win);
  } catch (const Json::Exception&) {
    return 0;
  }

  const long minute = calculator.getDayMinutesBySeconds(static_cast<unsigned long>(creatTime));
  FUZZ_CHECK(minute >= 0 && minute < 24 * 60);
  const TimeWindow expected = Expected(timming, minute);
  FUZZ_CHECK(win.window_start == expected.window_start && win.window_end == expected.window_end);
  return 0;
}
