// BK_LOG, the log statement, as the library's callers include it. The
// statement itself lives beside the logging component (platform/log/log.h),
// where the platform components use it without reaching up into support/.
#pragma once

#include "platform/log/log.h"
