/*
 * Checks command-line numbers against ParseDecimal's rule in two ways. ParseUnsignedOption throws
 * UsageError for a value read by hand. StrictInteger and StrictUnsigned give CLI11 transforms that
 * reject bad text and rewrite good text to canonical digits. Each transform carries the name
 * kStrictRange and a description such as "INT from 1 to 65535". ShowRangesAsTypes, run once all
 * commands exist, moves that description into the option's type name.
 */
#include "tools/bkctl/options/strict_number.h"

#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

std::string RangeText(const std::string& lo, const std::string& hi) {
  return "a decimal integer from " + lo + " to " + hi;
}

uint64_t ParseUnsignedOption(const std::string& text, const char* option, uint64_t max,
                             uint64_t min) {
  uint64_t value = 0;
  // With the default bounds, "18446744073709551616" fails here, and the message gives the range as
  // 0 to 18446744073709551615.
  if (!ParseDecimal(text, min, max, &value)) {
    throw UsageError(std::string(option) + " must be " +
                     RangeText(std::to_string(min), std::to_string(max)) + ": '" + text + "'");
  }
  return value;
}

namespace {
const char kStrictRange[] = "strict-range";

template <class T>
CLI::Validator Strict(T min, T max, const char* kind) {
  const std::string expected = RangeText(std::to_string(min), std::to_string(max));
  return CLI::Validator(
      [min, max, expected](std::string& text) -> std::string {
        T value = 0;
        if (!ParseDecimal(text, min, max, &value)) return "'" + text + "' is not " + expected;
        // CLI11 converts the rewritten text only after this, so "010" reaches it as "10". An empty
        // return is CLI11's sign of success.
        text = std::to_string(value);
        return std::string();
      },
      std::string(kind) + " from " + std::to_string(min) + " to " + std::to_string(max),
      kStrictRange);
}
}  // namespace

CLI::Validator StrictInteger(int64_t min, int64_t max) { return Strict(min, max, "INT"); }

CLI::Validator StrictUnsigned(uint64_t min, uint64_t max) { return Strict(min, max, "UINT"); }

void ShowRangesAsTypes(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    CLI::Validator* range = nullptr;
    try {
      range = option->get_validator(kStrictRange);
    } catch (const CLI::OptionNotFound&) {
      continue;
    }
    // Only the validator's name is asked for: the first one stands in for
    // a missing name.
    if (range->get_name() != kStrictRange) continue;
    // The range becomes the type name and the validator's own text is emptied, so the help shows
    // the range once.
    option->type_name(range->get_description());
    range->description("");
  }
  for (CLI::App* sub : app.get_subcommands({})) ShowRangesAsTypes(*sub);
}

}  // namespace cli
}  // namespace bk
