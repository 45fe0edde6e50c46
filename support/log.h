// BK_LOG: the one log statement of the library.
//
//   BK_LOG(level, module, requestId) << "text" << value;
//
// Tests the threshold first: a filtered-out statement evaluates none of its
// message pieces, computes no function name and allocates nothing. Otherwise
// it builds a temporary LogProxy with the level, the module, the request
// identifier, the function name (GetFunctionName of __PRETTY_FUNCTION__,
// computed once per call site) and __LINE__, inserts the integer 0 and then
// the pieces; the record is complete at the end of the statement.
#pragma once

#include <string>

#include "platform/log/log_proxy.h"
#include "support/function_name.h"

#define BK_LOG_FUNCTION_NAME()                                       \
  ([](const char* bk_pretty_) -> const std::string& {                \
    static const std::string bk_name_ = ::GetFunctionName(bk_pretty_); \
    return bk_name_;                                                 \
  }(__PRETTY_FUNCTION__))

#define BK_LOG(level, module, requestId)                                        \
  for (bool bk_log_on_ = ::bk::log::Enabled(level); bk_log_on_; bk_log_on_ = false) \
  ::LogProxy((level), (module), (requestId), BK_LOG_FUNCTION_NAME(), __LINE__) << 0
