// PolicyTimeCalc: the calendar arithmetic of backup policies.
//
// Converts between seconds since the epoch and local wall-clock time
// (boost::posix_time::ptime), computes when a backup copy expires from its
// creation time and the policy's retention rule, and tells whether a moment
// falls on a day after today. All calendar work uses the local time zone of
// the process: localtime_r one way; the other way ToInt lets mktime decide
// daylight saving, while an expiration resolves a repeated or skipped wall time
// by the rule given below.
//
// Stateless: every operation is static and may be called from any thread at
// once. Nothing is caught here; failures reach the caller as exceptions:
// boost::gregorian::bad_year / bad_month / bad_day_of_month for dates outside
// years 1400..9999, std::out_of_range ("tm unable to handle ...") for a ptime
// that is not a date-time, std::runtime_error when a second count cannot be
// converted to local time.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

namespace bk {
struct ZoneOffset;
}

// The retention unit of a policy; the meaning of the policy's time value.
enum POLICY_SPECIFIC_EXPIRATION_UNIT_E : int32_t {
  POLICY_SPECIFIC_EXPIRATION_DATE = 0,    // an absolute moment (seconds)
  POLICY_SPECIFIC_EXPIRATION_DAYS = 1,    // days after the creation date
  POLICY_SPECIFIC_EXPIRATION_WEEKS = 2,   // weeks (7 days) after it
  POLICY_SPECIFIC_EXPIRATION_MONTHS = 3,  // calendar months after it
  POLICY_SPECIFIC_EXPIRATION_YEARS = 4,   // years (12 months) after it
};

class PolicyTimeCalc {
 public:
  PolicyTimeCalc() = delete;

  // Local calendar time of `seconds` since the epoch.
  static boost::posix_time::ptime ToPtime(uint64_t seconds);

  // Seconds since the epoch of the local calendar time `t` (fractions of a
  // second dropped); mktime decides whether daylight saving applies.
  static uint64_t ToInt(const boost::posix_time::ptime& t);

  // The moment (seconds since the epoch) at which a copy created at
  // `creationTime` expires under `unit` and `timeValue`. DATE: local midnight
  // of the day of `timeValue`. DAYS/WEEKS/MONTHS/YEARS: the creation date moved
  // forward (months under the end-of-month rule), at the creation time of day.
  // A count above 2^31-1, or whose 7x or 12x does not fit in 32 bits, or a
  // result beyond the calendar raises bad_year; an unknown unit raises
  // std::out_of_range.
  // Around a change of daylight saving: a resulting wall time that occurs
  // twice is the occurrence with the creation's daylight-saving flag (DAYS 0
  // gives the creation moment); DATE's midnight is the earlier one. A wall
  // time skipped by the change is read with the offset in force before it
  // (02:30 in a 02:00-03:00 gap gives 03:30). A creation wall time that
  // itself occurs twice counts as its standard-time occurrence.
  static uint64_t CalcExpirationTime(boost::posix_time::ptime creationTime,
                                     const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                     uint64_t timeValue);
  // The same for a creation moment in seconds since the epoch, whose own
  // daylight-saving flag is known even inside a repeated hour. Same records.
  static uint64_t CalcExpirationTime(uint64_t creationSeconds,
                                     const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                     uint64_t timeValue);

  // True when the local day of `seconds` is after today.
  static bool IsDateTommorowAndUp(uint64_t seconds);

 private:
  // Both forms of CalcExpirationTime; `creationOffset` is null when only the
  // creation's wall time is known.
  static uint64_t CalcExpirationTime(boost::posix_time::ptime creationTime,
                                     const POLICY_SPECIFIC_EXPIRATION_UNIT_E& unit,
                                     uint64_t timeValue, const bk::ZoneOffset* creationOffset);
};
