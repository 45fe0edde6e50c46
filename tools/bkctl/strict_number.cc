/*
 * Parses decimal option text strictly: only digits are accepted, plus a leading minus for signed
 * values, and both overflow and values outside [min, max] are rejected. Magnitude accumulates the
 * digits; each ParseDecimal overload applies the sign and bounds; ParseUnsignedOption throws
 * UsageError on failure; Strict wraps ParseDecimal as a CLI11 validator that rewrites accepted
 * text.
 */
#include "tools/bkctl/strict_number.h"

#include <cctype>

#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {
namespace {

// The magnitude of `digits` (at least one, all decimal), or false when it
// exceeds 2^64-1.
bool Magnitude(const std::string& text, size_t start, uint64_t* out) {
  // No digits at all, as in "" or a lone "-", fails.
  if (start >= text.size()) return false;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(c)) return false;
    const uint64_t digit = c - '0';
    // Rejects before value*10+digit could pass UINT64_MAX: 1844674407370955161 accepts digit 5 but
    // not 6.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

std::string RangeText(const std::string& lo, const std::string& hi) {
  return "a decimal integer from " + lo + " to " + hi;
}

bool ParseDecimal(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  uint64_t value = 0;
  if (!Magnitude(text, 0, &value) || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseDecimal(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!Magnitude(text, negative ? 1 : 0, &magnitude)) return false;
  int64_t value;
  if (negative) {
    if (magnitude > uint64_t{INT64_MAX} + 1) return false;
    // The magnitude 2^63 of "-9223372036854775808" has no positive int64_t, so INT64_MIN is
    // assigned directly.
    value = magnitude == uint64_t{INT64_MAX} + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > uint64_t{INT64_MAX}) return false;
    value = static_cast<int64_t>(magnitude);
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

uint64_t ParseUnsignedOption(const std::string& text, const char* option, uint64_t max,
                             uint64_t min) {
  uint64_t value = 0;
  if (!ParseDecimal(text, min, max, &value)) {
    // E.g. "--days must be a decimal integer from 1 to 100: 'x'".
    throw UsageError(std::string(option) + " must be " +
                     RangeText(std::to_string(min), std::to_string(max)) + ": '" + text + "'");
  }
  return value;
}

namespace {
template <class T>
CLI::Validator Strict(T min, T max, const char* kind) {
  const std::string expected = RangeText(std::to_string(min), std::to_string(max));
  return CLI::Validator(
      [min, max, expected](std::string& text) -> std::string {
        T value = 0;
        if (!ParseDecimal(text, min, max, &value)) return "'" + text + "' is not " + expected;
        // Canonical form replaces the option text, so "007" becomes "7" and "-0" becomes "0".
        text = std::to_string(value);
        return std::string();
      },
      std::string(kind) + " from " + std::to_string(min) + " to " + std::to_string(max));
}
}  // namespace

CLI::Validator StrictInteger(int64_t min, int64_t max) { return Strict(min, max, "INT"); }

CLI::Validator StrictUnsigned(uint64_t min, uint64_t max) { return Strict(min, max, "UINT"); }

}  // namespace cli
}  // namespace bk
