// GetFunctionName, the log call-site helper, as the library's callers include
// it. It lives beside the log statement that uses it (platform/log).
#pragma once

#include "platform/log/function_name.h"
