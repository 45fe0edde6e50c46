// BK_LOG: the one log statement of the library.
//
//   BK_LOG(level, module, requestId) << "text" << value;
//
// Tests the threshold first: a filtered-out statement evaluates none of its
// message pieces, computes no function name and allocates nothing. Otherwise
// it builds a temporary LogProxy with the level, the module, the request
// identifier, the function name (GetFunctionName of __PRETTY_FUNCTION__,
// computed once per call site) and __LINE__, inserts the integer 0 and then
// the pieces; the record is complete at the end of the statement. A module
// given as a literal is made a string once per call site, so an ordinary
// record allocates nothing.
#pragma once

#include <cstddef>
#include <string>

#include "platform/log/function_name.h"
#include "platform/log/log_proxy.h"

#define BK_LOG_FUNCTION_NAME()                                         \
  ([](const char* bk_pretty_) -> const std::string& {                  \
    static const std::string bk_name_ = ::GetFunctionName(bk_pretty_); \
    return bk_name_;                                                   \
  }(__PRETTY_FUNCTION__))

namespace bk {
namespace log {
// The module of a record as the std::string that LogProxy takes. A module
// written out as a literal becomes a string once per call site (`Site` is a
// type of its own at each site) instead of once per record; a std::string is
// passed as it is.
template <typename Site, size_t N>
const std::string& ModuleName(Site, const char (&text)[N]) {
  static const std::string name(text, N - 1);
  return name;
}
template <typename Site>
const std::string& ModuleName(Site, const std::string& text) {
  return text;
}
}  // namespace log
}  // namespace bk

#define BK_LOG(level, module, requestId)                                                         \
  for (bool bk_log_on_ = ::bk::log::Enabled(level); bk_log_on_; bk_log_on_ = false)              \
  ::LogProxy((level), ::bk::log::ModuleName([] {}, module), (requestId), BK_LOG_FUNCTION_NAME(), \
             __LINE__)                                                                           \
      << 0
