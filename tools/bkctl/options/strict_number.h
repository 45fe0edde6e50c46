// Strict number parsing for bkctl's arguments.
//
// A number on the command line is plain decimal: digits only, a leading '-'
// only where negative values are allowed, no blanks, no '+', no hexadecimal
// or octal prefix, no exponent, and within the option's range. Anything else
// is a usage error (exit 2) naming the option, never a silent wrap or a
// reinterpretation ("010" is ten, not eight; "1e20" and "0x10" are refused).
//
// Pure functions; any thread. Failures throw UsageError or, inside CLI11's
// parsing, CLI::ValidationError.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "platform/text/decimal.h"

namespace bk {
namespace cli {

// Largest value of an option that holds seconds since the epoch: a time_t.
constexpr uint64_t kMaxSeconds = 9223372036854775807ULL;

// True, with the value in `out`, when `text` is a plain decimal integer in
// [min, max] (the rule of platform/text/decimal.h).
using bk::ParseDecimal;

// The value of `text`, or UsageError "<option> must be a decimal integer
// from <min> to <max>: '<text>'" (the one wording of a range in bkctl).
uint64_t ParseUnsignedOption(const std::string& text, const char* option, uint64_t max = UINT64_MAX,
                             uint64_t min = 0);

// "a decimal integer from <lo> to <hi>".
std::string RangeText(const std::string& lo, const std::string& hi);

// A CLI11 transform for an integer option: refuses what ParseDecimal refuses
// and hands CLI11 the canonical digits (so CLI11's own conversion, which
// would read "010" as octal, sees "10").
CLI::Validator StrictInteger(int64_t min, int64_t max);
CLI::Validator StrictUnsigned(uint64_t min, uint64_t max);

// Shows the range of every option of `app` and its subcommands that has one
// of the transforms above as the option's type ("INT from 1 to 65535"),
// instead of CLI11's "INT:INT from 1 to 65535". Call once every command is
// added.
void ShowRangesAsTypes(CLI::App& app);

}  // namespace cli
}  // namespace bk
