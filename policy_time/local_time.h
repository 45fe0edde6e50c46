// LocalTime / LocalInstant: the local-time conversions of the policy calendar.
//
// LocalTime is the checked form of localtime_r: a second count whose year does
// not fit the broken-down form is reported as std::runtime_error("could not
// convert calendar time to local time") instead of leaving the result unset.
//
// LocalInstant is its inverse for a wall-clock time, written as seconds since
// 1970-01-01 00:00 read as if it were UTC. Most wall times occur exactly once;
// around a change of the zone's offset some occur twice (clocks go back) and
// some never (clocks go forward). Both are resolved by a rule, never by the C
// library's history-dependent guess:
//  - a wall time that occurs twice gives the occurrence with the hint's
//    daylight-saving flag (first the one with the hint's UTC offset);
//  - a wall time that never occurs is read with the offset in force before the
//    change, so 02:30 in a 02:00-03:00 gap gives 03:30 of the new offset.
// EarliestHint makes a hint that picks the earlier of two occurrences.
// OffsetOfWall gives the offset of a wall time whose moment is not known.
//
// Pure apart from the process's time-zone data; any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace bk {

std::tm LocalTime(time_t seconds);

// The UTC offset and daylight-saving flag of one moment (tm_gmtoff, tm_isdst).
struct ZoneOffset {
  long seconds = 0;
  int isdst = 0;
};

inline ZoneOffset OffsetOf(const std::tm& tm) { return {tm.tm_gmtoff, tm.tm_isdst}; }

// Local wall-clock seconds (since 1970-01-01 00:00, read as UTC) of `tm`.
int64_t WallSeconds(const std::tm& tm);

// The moment of wall time `wall` under the rules above, preferring `hint`.
// When `found` is given it receives the offset of the moment returned.
time_t LocalInstant(int64_t wall, ZoneOffset hint, ZoneOffset* found = nullptr);

// A hint for `wall` that picks the earlier occurrence of a repeated time: the
// offset in force a day before it. Two conversions.
ZoneOffset EarliestHint(int64_t wall);

// The offset and flag of wall time `wall` itself, read as standard time when
// it occurs twice (and as the moment after a gap when it never occurs). One
// conversion.
ZoneOffset OffsetOfWall(int64_t wall);

}  // namespace bk
