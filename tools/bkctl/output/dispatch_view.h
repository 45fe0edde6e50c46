// How `bkctl dispatch` shows a pass: the node table (or one JSON object per
// pass), rows sorted by address as numbers (127.0.0.2 before 127.0.0.10;
// IPv4 before IPv6), then the candidates left out of the pass and why. The
// dispatcher's own node order is not changed; this is the display only.
//
// JSON shape, one object per pass and line:
//   {"pass":1,"finished":true,["term":N,] (term: with leader election only)
//    "nodes":[{"nodeIP":..,"registerName":..,"session":..(masked),
//              "cmdStatus":"CMD_RECIEVED_RESPONSE","nodeStatus":"NODE_REGULAR"}],
//    "leftOut":[{"nodeIP":..,"reason":"unreachable"}]}
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "membership/ping_dispatcher.h"

namespace bk {
namespace cli {

// Numeric address order: IPv4 before IPv6, each by value; anything else after
// both, as text.
bool AddressLess(const std::string& a, const std::string& b);

std::string PassTable(PingPassReport report);
std::string PassJson(PingPassReport report);

}  // namespace cli
}  // namespace bk
