/*
 * Parses strict decimal 64-bit integers: both overloads share one template that checks the text's
 * shape, converts it with std::from_chars and applies the caller's range, writing `out` only when
 * all three pass.
 */
#include "platform/text/decimal.h"

#include <charconv>

namespace bk {
namespace {

// Digits only (after an optional '-' when `signedForm`); from_chars itself
// would also take a '-' for a signed type.
bool WellFormed(std::string_view text, bool signedForm) {
  // Skips a leading '-' only in the signed form; "-" or empty text then leaves i at the end and
  // fails the next check.
  size_t i = signedForm && !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

template <class T>
bool Parse(std::string_view text, T min, T max, T* out, bool signedForm) {
  if (!WellFormed(text, signedForm)) return false;
  T value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, value, 10);
  // A value beyond the type gives result_out_of_range rather than a wrapped number.
  if (r.ec != std::errc() || r.ptr != end || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseDecimal(std::string_view text, uint64_t min, uint64_t max, uint64_t* out) {
  return Parse(text, min, max, out, false);
}

bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  return Parse(text, min, max, out, true);
}

}  // namespace bk
