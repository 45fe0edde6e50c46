// HttpGet: one plain HTTP/1.0 GET on loopback, as `bkctl demo` scrapes a
// metrics endpoint it started. Blocking, bounded by a time-out; any thread.
// Failure: the cause as a Status (refused, timed out, not a 200).
#pragma once

#include <string>

#include "platform/status/status.h"

namespace bk {
namespace cli {

// GETs http://ip:port/path; the body (headers removed).
StatusOr<std::string> HttpGet(const std::string& ip, int port, const std::string& path,
                              int timeoutMs);

}  // namespace cli
}  // namespace bk
