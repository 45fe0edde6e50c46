// Random identifiers and sample secrets: `bytes` bytes from OpenSSL's
// RAND_bytes as lower-case hex (2 * bytes characters).
//
// Ownership: the caller owns `out`. Threads: any (RAND_bytes is
// thread-safe). Failure: a bk::Status, `out` untouched: unavailable when the
// random source cannot deliver, invalid-argument for more bytes than it can
// be asked for at once; the raw bytes are wiped either way.
#pragma once

#include <cstddef>
#include <string>

#include "platform/status/status.h"

namespace bk {

Status RandomHex(size_t bytes, std::string* out);

}  // namespace bk
