// Random identifiers and sample secrets: `bytes` bytes from OpenSSL's
// RAND_bytes as lower-case hex (2 * bytes characters).
//
// Any thread (RAND_bytes is thread-safe). Fails (false, `out` untouched)
// when the random source cannot deliver; the raw bytes are wiped either way.
#pragma once

#include <cstddef>
#include <string>

namespace bk {

bool RandomHex(size_t bytes, std::string* out);

}  // namespace bk
