// HttpGet: one plain HTTP/1.0 GET on loopback, as `bkctl demo` scrapes a
// metrics endpoint it started. Blocking, bounded by a time-out; any thread.
// Failure: false with the cause in `error` (refused, timed out, not a 200).
#pragma once

#include <string>

namespace bk {
namespace cli {

// GETs http://ip:port/path; the body (headers removed) in `body`.
bool HttpGet(const std::string& ip, int port, const std::string& path, int timeoutMs,
             std::string* body, std::string* error);

}  // namespace cli
}  // namespace bk
