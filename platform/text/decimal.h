// Strict decimal integers read from outside input (command lines, files,
// environment variables, configuration values).
//
// The one rule: the whole text is one or more ASCII digits, preceded by a
// single '-' only in the signed form (which is how a caller asks for a sign),
// and the value lies in [min, max]. Nothing else is accepted: no '+', no
// blanks anywhere, no trailing characters, no "0x" or exponent, no empty text.
// Leading zeros are plain decimal ("010" is ten). A value outside the range,
// or outside the type, is refused, never wrapped.
//
// Pure functions; any thread. On failure false is returned and `out` is left
// untouched.
#pragma once

#include <cstdint>
#include <string_view>

namespace bk {

bool ParseDecimal(std::string_view text, uint64_t min, uint64_t max, uint64_t* out);
bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t* out);

}  // namespace bk
