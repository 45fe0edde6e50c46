// bkctl expire / days / window: the calendar arithmetic of backup policies.
//
//   bkctl expire --created S --unit date|days|weeks|months|years --value N [-o json]
//   bkctl days --conditions FILE --from YYYY-MM-DD --count N [-o json]
//   bkctl days --calendar --conditions FILE [--from YYYY-MM] [--months N]
//       [--color auto|always|never]
//   bkctl window --schedule FILE|- --created S [-o json]
//
// Local time is the process's (TZ). expire prints the expiration moment in
// seconds; days prints "YYYY-MM-DD backup=0|1 full=0|1" a day, or month grids
// (calendar_view.h); window prints the chosen window as "START END" (minutes
// since local midnight). Seconds are at most 2^63-1 (a time_t). Bad
// arguments and unreadable or malformed input files (day conditions,
// schedules) exit 2; a calendar error (a moment beyond year 9999) exits 1.
#include <json/reader.h>
#include <json/value.h>
#include <time.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "policy_time/day_condition.h"
#include "policy_time/day_condition_json.h"
#include "policy_time/policy_time_calc.h"
#include "policy_time/time_window_calculator.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/input_file.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/output/calendar_view.h"
#include "tools/bkctl/output/checked_output.h"
#include "tools/bkctl/output/day_selection.h"
#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

bool AllDigits(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A date written YYYY-MM-DD that exists in the calendar.
boost::gregorian::date ParseDate(const std::string& text, const char* option) {
  const bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                     AllDigits(text, 0, 4) && AllDigits(text, 5, 7) && AllDigits(text, 8, 10);
  if (shape) {
    try {
      return boost::gregorian::date(static_cast<unsigned short>(std::stoi(text.substr(0, 4))),
                                    static_cast<unsigned short>(std::stoi(text.substr(5, 2))),
                                    static_cast<unsigned short>(std::stoi(text.substr(8, 2))));
    } catch (const std::out_of_range&) {
      // Boost's range errors derive from std::out_of_range; reported below.
    }
  }
  throw UsageError(std::string(option) + " must be a date YYYY-MM-DD from 1400-01-01 to " +
                   "9999-12-31: '" + text + "'");
}

// A month written YYYY-MM (a day, YYYY-MM-DD, names its month).
void ParseMonth(const std::string& text, int* year, int* month) {
  const bool shape = (text.size() == 7 || text.size() == 10) && text[4] == '-' &&
                     AllDigits(text, 0, 4) && AllDigits(text, 5, 7);
  if (shape) {
    *year = std::stoi(text.substr(0, 4));
    *month = std::stoi(text.substr(5, 2));
    if (text.size() == 10) ParseDate(text, "--from");
    if (*year >= 1400 && *month >= 1 && *month <= 12) return;
  }
  throw UsageError("--from must be a month YYYY-MM from 1400-01 to 9999-12: '" + text + "'");
}

POLICY_SPECIFIC_EXPIRATION_UNIT_E ParseUnit(const std::string& name) {
  if (name == "date") return POLICY_SPECIFIC_EXPIRATION_DATE;
  if (name == "days") return POLICY_SPECIFIC_EXPIRATION_DAYS;
  if (name == "weeks") return POLICY_SPECIFIC_EXPIRATION_WEEKS;
  if (name == "months") return POLICY_SPECIFIC_EXPIRATION_MONTHS;
  if (name == "years") return POLICY_SPECIFIC_EXPIRATION_YEARS;
  throw UsageError("--unit must be one of date, days, weeks, months, years: '" + name + "'");
}

// A day-conditions file, read as a regular file; malformed is a usage error.
DayCondition LoadConditions(const std::string& path) {
  const std::string text = ReadInputFile(path, "--conditions");
  try {
    return ParseDayCondition(text, path);
  } catch (const DayConditionFormatError& e) {
    throw UsageError(e.what());
  } catch (const Json::Exception& e) {  // e.g. nesting deeper than the reader allows
    throw UsageError(path + ": not valid JSON: " + e.what());
  }
}

struct ExpireOptions {
  std::string created;
  std::string unit;
  std::string value;
  OutputFormat format = OutputFormat::kTable;
};

void RunExpire(const ExpireOptions& options, Context& ctx) {
  const uint64_t created = ParseUnsignedOption(options.created, "--created", kMaxSeconds);
  const POLICY_SPECIFIC_EXPIRATION_UNIT_E unit = ParseUnit(options.unit);
  // For date the value is a moment; for the other units a count.
  const uint64_t value = ParseUnsignedOption(
      options.value, "--value", unit == POLICY_SPECIFIC_EXPIRATION_DATE ? kMaxSeconds : UINT64_MAX);
  uint64_t expire = 0;
  try {
    // A date expiration does not read the creation moment, so it is not
    // converted (a far one would fail the conversion for nothing). Other
    // units take the creation in seconds, which keeps its daylight-saving flag.
    expire = unit == POLICY_SPECIFIC_EXPIRATION_DATE
                 ? PolicyTimeCalc::CalcExpirationTime(
                       boost::posix_time::ptime(boost::posix_time::not_a_date_time), unit, value)
                 : PolicyTimeCalc::CalcExpirationTime(created, unit, value);
  } catch (const std::exception& e) {
    std::cerr << "bkctl: expire: " << e.what() << "\n";
    ctx.exitCode = 1;
    return;
  }
  if (options.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["created"] = Json::UInt64(created);
    out["unit"] = options.unit;
    out["value"] = Json::UInt64(value);
    out["expire"] = Json::UInt64(expire);
    std::cout << JsonLine(out);
  } else {
    std::cout << expire << "\n";
  }
  ctx.exitCode = 0;
}

struct DaysOptions {
  std::string conditions;
  std::string from;
  std::string count;
  bool calendar = false;
  std::string months;
  std::string colour = "auto";
  OutputFormat format = OutputFormat::kTable;
};

void RunCalendar(const DaysOptions& options, const DayCondition& condition, Context& ctx) {
  if (!options.count.empty()) throw UsageError("--count does not apply to --calendar (--months)");
  if (options.format == OutputFormat::kJson) {
    throw UsageError("--calendar has no JSON form; use days -o json for the same selection");
  }
  CalendarRequest request;
  if (options.from.empty()) {
    const time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    request.year = local.tm_year + 1900;
    request.month = local.tm_mon + 1;
  } else {
    ParseMonth(options.from, &request.year, &request.month);
  }
  request.months = options.months.empty()
                       ? 3
                       : static_cast<int>(ParseUnsignedOption(options.months, "--months", 1200, 1));
  if (request.months < 1) throw UsageError("--months must be at least 1");
  if (request.year * 12L + request.month - 1 + request.months - 1 > 9999 * 12L + 11) {
    throw UsageError("--months runs past 9999-12");
  }
  request.colour =
      options.colour == "always" || (options.colour == "auto" && TerminalWantsColour());
  std::cout << RenderCalendar(condition, request);
  ctx.exitCode = 0;
}

void RunDays(const DaysOptions& options, Context& ctx) {
  const DayCondition condition = LoadConditions(options.conditions);
  if (options.calendar) {
    RunCalendar(options, condition, ctx);
    return;
  }
  if (!options.months.empty()) throw UsageError("--months applies to --calendar only");
  if (options.from.empty()) throw UsageError("--from is required (YYYY-MM-DD)");
  if (options.count.empty()) throw UsageError("--count is required");
  const boost::gregorian::date from = ParseDate(options.from, "--from");
  const uint64_t count = ParseUnsignedOption(options.count, "--count");
  const uint64_t daysLeft =
      static_cast<uint64_t>((boost::gregorian::date(9999, 12, 31) - from).days()) + 1;
  if (count > daysLeft) {
    throw UsageError("--count " + options.count + " runs past 9999-12-31 (at most " +
                     std::to_string(daysLeft) + " days from " + options.from + ")");
  }
  const bool json = options.format == OutputFormat::kJson;
  std::string out = json ? "{\"days\":[" : "";
  for (uint64_t i = 0; i < count; ++i) {
    const boost::gregorian::date day = from + boost::gregorian::days(static_cast<long>(i));
    const DayMark mark = SelectDay(condition, day);
    const std::string iso = boost::gregorian::to_iso_extended_string(day);
    if (json) {
      out += (i ? ",{\"date\":\"" : "{\"date\":\"") + iso +
             "\",\"backup\":" + (mark.backup ? "true" : "false") +
             ",\"full\":" + (mark.full ? "true" : "false") + "}";
    } else {
      out +=
          iso + (mark.backup ? " backup=1" : " backup=0") + (mark.full ? " full=1\n" : " full=0\n");
    }
    if (out.size() >= 64 * 1024) {
      if (!WriteStdout(out)) break;  // reported at exit; no point computing the rest
      out.clear();
    }
  }
  if (json) out += "]}\n";
  WriteStdout(out);
  ctx.exitCode = 0;
}

// What the window calculation passes over in silence in a schedule that it
// accepts: elements it skips and bounds that are no minute of a day. Said on
// stderr only; the window itself is computed as ever.
std::vector<std::string> WindowWarnings(const Json::Value& timming) {
  std::vector<std::string> warnings;
  if (!timming.isObject() || !timming.isMember("times_of_day")) return warnings;
  const Json::Value& times = timming["times_of_day"];
  if (!times.isArray()) {
    if (!times.isNull()) warnings.push_back("times_of_day is not a list: ignored (no window)");
    return warnings;
  }
  for (Json::ArrayIndex i = 0; i < times.size(); ++i) {
    const Json::Value& element = times[i];
    const std::string name = "times_of_day[" + std::to_string(i) + "]";
    if (element.isInt()) {
      warnings.push_back(name + " is a number (a discrete time): it and every element after " +
                         "it are ignored");
      break;
    }
    if (!element.isObject() || !element.isMember("from") || !element.isMember("to")) {
      warnings.push_back(name + " has no \"from\" and \"to\": ignored");
      continue;
    }
    for (const char* bound : {"from", "to"}) {
      const Json::Value& v = element[bound];
      if (v.isNumeric() && (v.asDouble() < 0 || v.asDouble() > 24 * 60)) {
        warnings.push_back(name + " \"" + bound + "\" " + v.toStyledString().substr(0, 20) +
                           " is not a minute of the day from 0 to 1440");
      }
    }
  }
  for (std::string& w : warnings) {
    w.erase(std::remove(w.begin(), w.end(), '\n'), w.end());
  }
  return warnings;
}

// Where the window calculation meets a value of the wrong type, found by
// walking the schedule as it does (so the first such value is the one it
// stopped at): "times_of_day[0] \"from\" ..." for the operator in place of
// jsoncpp's "Value is not convertible to Int.". Empty when none is found.
std::string WindowShapeError(const Json::Value& timming) {
  auto shown = [](const Json::Value& v) {
    std::string text = v.toStyledString();
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text.size() > 40 ? text.substr(0, 40) + "..." : text;
  };
  if (!timming.isObject() && !timming.isNull()) return "it must be a JSON object";
  if (!timming.isMember("times_of_day")) return std::string();
  const Json::Value& times = timming["times_of_day"];
  if (!times.isArray()) {
    return times.isObject() && times.size() > 0 ? "\"times_of_day\" must be a list, not an object"
                                                : std::string();
  }
  for (Json::ArrayIndex i = 0; i < times.size(); ++i) {
    const Json::Value& element = times[i];
    const std::string name = "times_of_day[" + std::to_string(i) + "]";
    if (element.isInt()) break;
    if (!element.isObject() && !element.isNull()) {
      return name + " must be an object with \"from\" and \"to\", not " + shown(element);
    }
    if (!element.isMember("from") || !element.isMember("to")) continue;
    for (const char* bound : {"from", "to"}) {
      const Json::Value& v = element[bound];
      if (!v.isConvertibleTo(Json::intValue)) {
        return name + " \"" + bound + "\" must be a whole number of minutes, not " + shown(v);
      }
    }
  }
  return std::string();
}

struct WindowOptions {
  std::string schedule;
  std::string created;
  OutputFormat format = OutputFormat::kTable;
};

void RunWindow(const WindowOptions& options, Context& ctx) {
  const uint64_t created = ParseUnsignedOption(options.created, "--created", kMaxSeconds);
  std::string text;
  if (options.schedule == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else {
    text = ReadInputFile(options.schedule, "--schedule");
  }
  const std::string source = options.schedule == "-" ? "standard input" : options.schedule;

  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value timming;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &timming, &errors);
  } catch (const Json::Exception& e) {  // e.g. nesting deeper than the reader allows
    errors = e.what();
  }
  if (!parsed) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    throw UsageError("window: the schedule in " + source + " is not valid JSON: " + errors);
  }
  TimeWindow win;
  try {
    TimeWindowCalculator().CalTimeWindow(timming, created, win);
    for (const std::string& warning : WindowWarnings(timming)) {
      std::cerr << "bkctl: window: warning: the schedule in " << source << ": " << warning << "\n";
    }
  } catch (const Json::Exception& e) {
    const std::string where = WindowShapeError(timming);
    throw UsageError("window: the schedule in " + source +
                     " has the wrong shape: " + (where.empty() ? e.what() : where));
  } catch (const std::exception& e) {
    std::cerr << "bkctl: window: " << e.what() << "\n";
    ctx.exitCode = 1;
    return;
  }
  if (options.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["created"] = Json::UInt64(created);
    out["window_start"] = Json::Int64(win.window_start);
    out["window_end"] = Json::Int64(win.window_end);
    std::cout << JsonLine(out);
  } else {
    std::cout << win.window_start << " " << win.window_end << "\n";
  }
  ctx.exitCode = 0;
}

}  // namespace

void AddPolicyCommands(CLI::App& app, Context& ctx) {
  auto expire = std::make_shared<ExpireOptions>();
  CLI::App* cmd = app.add_subcommand(
      "expire", "Print when a backup copy expires (seconds since the epoch, local time from TZ)");
  cmd->add_option("--created", expire->created, "creation moment, seconds since the epoch")
      ->required();
  cmd->add_option("--unit", expire->unit, "retention unit: date, days, weeks, months or years")
      ->required();
  cmd->add_option("--value", expire->value,
                  "retention count, or for date the expiry moment in seconds")
      ->required();
  AddOutputOption(cmd, &expire->format);
  cmd->callback([expire, &ctx] { RunExpire(*expire, ctx); });

  auto days = std::make_shared<DaysOptions>();
  cmd = app.add_subcommand("days", "Print which days run a backup and a full backup");
  cmd->add_option("--conditions", days->conditions, "day-conditions file (JSON)")->required();
  cmd->add_option("--from", days->from, "first day, YYYY-MM-DD (with --calendar: YYYY-MM)");
  cmd->add_option("--count", days->count, "number of days");
  cmd->add_flag("--calendar", days->calendar, "show month grids instead of a line a day");
  cmd->add_option("--months", days->months, "with --calendar: number of months (default 3)");
  cmd->add_option("--color", days->colour, "with --calendar: colour auto, always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  AddOutputOption(cmd, &days->format);
  cmd->callback([days, &ctx] { RunDays(*days, ctx); });

  auto window = std::make_shared<WindowOptions>();
  cmd = app.add_subcommand("window",
                           "Print the schedule window (START END, minutes) of a creation moment");
  cmd->add_option("--schedule", window->schedule, "schedule description (JSON), or - for stdin")
      ->required();
  cmd->add_option("--created", window->created, "creation moment, seconds since the epoch")
      ->required();
  AddOutputOption(cmd, &window->format);
  cmd->callback([window, &ctx] { RunWindow(*window, ctx); });
}

}  // namespace cli
}  // namespace bk
