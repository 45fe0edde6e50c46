// Input files named on bkctl's command line (day conditions, schedules, WWN
// tables): regular files only. A directory, FIFO, socket or device is refused
// before anything is read from it (a FIFO would block the tool, a device could
// be endless), with a usage error naming the option and the path.
//
// Stateless; any thread. Failures throw UsageError.
#pragma once

#include <cstddef>
#include <string>

namespace bk {
namespace cli {

// The whole content of the regular file `path`, at most `maxBytes` long.
std::string ReadInputFile(const std::string& path, const std::string& option,
                          size_t maxBytes = 16u << 20);

// Throws unless `path` names a regular file (checked with stat, so nothing is
// opened).
void RequireRegularFile(const std::string& path, const std::string& option);

}  // namespace cli
}  // namespace bk
