#include "policy_time/local_time.h"

#include <stdexcept>

namespace bk {

std::tm LocalTime(time_t seconds) {
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return tm;
}

}  // namespace bk
