// The defaults of a process that never sets the library up
// (setup/library_setup.h): the environment variables that earlier releases
// documented, read here and nowhere else in the library. BKCORE_HOME names
// the installation root, BKCORE_LOG_FILE the log file, BKCORE_LOG_LEVEL the
// threshold. A value given to SetUpLibrary comes first; the library never
// writes these variables, and its messages never name them.
//
// Looked at on every call (a process may change its environment before it
// sets the library up). Stateless; as thread-safe as getenv. Failure: an
// unset or empty variable gives an empty result.
#pragma once

#include <string>

namespace bk {

std::string EnvironmentRoot();      // BKCORE_HOME
std::string EnvironmentLogFile();   // BKCORE_LOG_FILE
std::string EnvironmentLogLevel();  // BKCORE_LOG_LEVEL, as written

}  // namespace bk
