// bkctl expire / days / window: the calendar arithmetic of backup policies.
//
//   bkctl expire --created S --unit date|days|weeks|months|years --value N
//   bkctl days --conditions FILE --from YYYY-MM-DD --count N
//   bkctl window --schedule FILE|- --created S
//
// Local time is the process's (TZ). expire prints the expiration moment in
// seconds; days prints "YYYY-MM-DD backup=0|1 full=0|1" a day; window prints
// the chosen window as "START END" (minutes since local midnight). Bad
// arguments and malformed day-conditions files exit 2; a calendar error
// (expire) or a schedule that jsoncpp cannot read or rejects (window) is
// reported on stderr with exit 1.
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "policy_time/day_condition.h"
#include "policy_time/day_condition_json.h"
#include "policy_time/extended_time.h"
#include "policy_time/policy_time_calc.h"
#include "policy_time/time_window_calculator.h"
#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
namespace {

// A decimal count without sign, blanks or prefix that fits in 64 bits.
uint64_t ParseUnsigned(const std::string& text, const char* option) {
  // Empty text, or text longer than 20 characters, is rejected before strtoull runs. A 20-digit
  // value above 2^64-1 still passes this check, and strtoull's ERANGE rejects it below.
  bool digits = !text.empty() && text.size() <= 20;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  // strtoull sets errno only on failure, so a stale ERANGE left by an earlier call would otherwise
  // reject a valid count.
  errno = 0;
  // When the text is not all digits, strtoull is skipped and the 0 is never returned, because the
  // check below throws.
  const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE) {
    throw UsageError(std::string(option) + " must be a non-negative decimal integer below 2^64: '" +
                     text + "'");
  }
  return value;
}

// A date written YYYY-MM-DD that exists in the calendar.
boost::gregorian::date ParseDate(const std::string& text, const char* option) {
  // The shape is exactly ten characters, with dashes at positions 4 and 7 and digits everywhere
  // else. A one-digit month or a sign therefore fails here, and stoi only ever sees plain digits.
  bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-';
  for (size_t i = 0; shape && i < text.size(); ++i) {
    if (i != 4 && i != 7) shape = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (shape) {
    try {
      // Month 13, day 31 in a 30-day month, or a year outside Boost's range all throw from the
      // date constructor and fall through to the single usage error below.
      return boost::gregorian::date(static_cast<unsigned short>(std::stoi(text.substr(0, 4))),
                                    static_cast<unsigned short>(std::stoi(text.substr(5, 2))),
                                    static_cast<unsigned short>(std::stoi(text.substr(8, 2))));
    } catch (const std::out_of_range&) {
      // Boost's range errors derive from std::out_of_range; reported below.
    }
  }
  throw UsageError(std::string(option) + " must be a date YYYY-MM-DD between 1400-01-01 and " +
                   "9999-12-31: '" + text + "'");
}

// Matching is exact and case-sensitive, so "Days" is a usage error (exit 2), not a calendar error.
POLICY_SPECIFIC_EXPIRATION_UNIT_E ParseUnit(const std::string& name) {
  if (name == "date") return POLICY_SPECIFIC_EXPIRATION_DATE;
  if (name == "days") return POLICY_SPECIFIC_EXPIRATION_DAYS;
  if (name == "weeks") return POLICY_SPECIFIC_EXPIRATION_WEEKS;
  if (name == "months") return POLICY_SPECIFIC_EXPIRATION_MONTHS;
  if (name == "years") return POLICY_SPECIFIC_EXPIRATION_YEARS;
  throw UsageError("--unit must be one of date, days, weeks, months, years: '" + name + "'");
}

// Kept as raw text so that ParseUnsigned and ParseUnit word the errors when the command runs.
struct ExpireOptions {
  std::string created;
  std::string unit;
  std::string value;
};

// All three arguments are parsed before any calculation, so a bad argument always leaves through
// UsageError. Only an exception from CalcExpirationTime becomes the exit-1 message on stderr.
void RunExpire(const ExpireOptions& options, Context& ctx) {
  const uint64_t created = ParseUnsigned(options.created, "--created");
  const POLICY_SPECIFIC_EXPIRATION_UNIT_E unit = ParseUnit(options.unit);
  const uint64_t value = ParseUnsigned(options.value, "--value");
  uint64_t expire = 0;
  try {
    expire = PolicyTimeCalc::CalcExpirationTime(created, unit, value);
  } catch (const std::exception& e) {
    std::cerr << "bkctl: expire: " << e.what() << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::cout << expire << "\n";
  ctx.exitCode = 0;
}

struct DaysOptions {
  std::string conditions;
  std::string from;
  std::string count;
};

// A malformed conditions file is rethrown as UsageError so it exits 2 like a bad option. The file
// is read before --from and --count, so its error is reported first.
void RunDays(const DaysOptions& options, Context& ctx) {
  DayCondition condition;
  try {
    condition = LoadDayConditionFile(options.conditions);
  } catch (const DayConditionFormatError& e) {
    throw UsageError(e.what());
  }
  const boost::gregorian::date from = ParseDate(options.from, "--from");
  const uint64_t count = ParseUnsigned(options.count, "--count");
  // This counts the days from `from` to 9999-12-31 inclusive. From 9999-12-30 it is 2, so --count
  // 2 passes and --count 3 is refused.
  const uint64_t daysLeft =
      static_cast<uint64_t>((boost::gregorian::date(9999, 12, 31) - from).days()) + 1;
  // This check keeps from + i inside the calendar for every i. The loop therefore cannot hit a
  // range error after it has already printed some days.
  if (count > daysLeft) {
    throw UsageError("--count " + options.count + " runs past 9999-12-31 (at most " +
                     std::to_string(daysLeft) + " days from " + options.from + ")");
  }
  std::string out;
  for (uint64_t i = 0; i < count; ++i) {
    // i stays below daysLeft, at most a few million, so the cast to long cannot overflow.
    const boost::gregorian::date day = from + boost::gregorian::days(static_cast<long>(i));
    ExtendedTime extended;
    // Each day is tested at its local midnight, since the ptime is built from the date alone.
    extended.Init(boost::posix_time::ptime(day));
    const bool backup = condition.Test(extended);
    const bool full = condition.TestForFull(extended);
    out += boost::gregorian::to_iso_extended_string(day);
    out += backup ? " backup=1" : " backup=0";
    out += full ? " full=1\n" : " full=0\n";
    // Output goes out in chunks of about 64 KiB, so a long range neither builds one huge string
    // nor writes line by line.
    if (out.size() >= 64 * 1024) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  ctx.exitCode = 0;
}

struct WindowOptions {
  std::string schedule;
  std::string created;
};

// The schedule is read whole, as raw bytes. A file that cannot be opened is a usage error (exit
// 2); content that cannot be parsed is exit 1.
void RunWindow(const WindowOptions& options, Context& ctx) {
  const uint64_t created = ParseUnsigned(options.created, "--created");
  std::string text;
  if (options.schedule == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else {
    std::ifstream file(options.schedule, std::ios::binary);
    if (!file) throw UsageError("--schedule: cannot open '" + options.schedule + "'");
    std::ostringstream in;
    in << file.rdbuf();
    text = in.str();
  }
  // Names the input in error messages, so they say "standard input" rather than "-".
  const std::string source = options.schedule == "-" ? "standard input" : options.schedule;

  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value timming;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &timming, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    std::cerr << "bkctl: window: the schedule in " << source << " is not valid JSON: " << errors
              << "\n";
    ctx.exitCode = 1;
    return;
  }
  TimeWindow win;
  // Json::Exception derives from std::exception, so it must be caught first. A schedule that
  // parses but has members of the wrong type makes the calculator throw it.
  try {
    TimeWindowCalculator().CalTimeWindow(timming, created, win);
  } catch (const Json::Exception& e) {
    std::cerr << "bkctl: window: the schedule in " << source << " has the wrong shape: " << e.what()
              << "\n";
    ctx.exitCode = 1;
    return;
  } catch (const std::exception& e) {
    std::cerr << "bkctl: window: " << e.what() << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::cout << win.window_start << " " << win.window_end << "\n";
  ctx.exitCode = 0;
}

}  // namespace

// Each subcommand's options sit in a shared_ptr that its callback holds, so the strings bound by
// add_option outlive this function. ctx is captured by reference and must outlive the parse of
// `app`.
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
  // CLI11 runs the callback only after parsing, once every required option is present.
  cmd->callback([expire, &ctx] { RunExpire(*expire, ctx); });

  auto days = std::make_shared<DaysOptions>();
  cmd = app.add_subcommand("days", "Print which days run a backup and a full backup");
  cmd->add_option("--conditions", days->conditions, "day-conditions file (JSON)")->required();
  cmd->add_option("--from", days->from, "first day, YYYY-MM-DD")->required();
  cmd->add_option("--count", days->count, "number of days")->required();
  cmd->callback([days, &ctx] { RunDays(*days, ctx); });

  auto window = std::make_shared<WindowOptions>();
  cmd = app.add_subcommand("window",
                           "Print the schedule window (START END, minutes) of a creation moment");
  cmd->add_option("--schedule", window->schedule, "schedule description (JSON), or - for stdin")
      ->required();
  cmd->add_option("--created", window->created, "creation moment, seconds since the epoch")
      ->required();
  cmd->callback([window, &ctx] { RunWindow(*window, ctx); });
}

}  // namespace cli
}  // namespace bk
