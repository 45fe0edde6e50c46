// getCurrentFilePath: the directory of the running program's files.
//
// Fills `path` with the directory that holds the running executable
// (/proc/self/exe), without a trailing slash. When BKCORE_HOME=<root> is set,
// fills <root>/bin instead, so tests and tools can point the library at any
// installation root. `module` and `requestId` only label a failure record.
// On failure (no /proc) `path` becomes "." and a level-4 record is written.
#pragma once

#include <cstdint>
#include <string>

void getCurrentFilePath(std::string& path, const std::string& module, const uint64_t& requestId);
