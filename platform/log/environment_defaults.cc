/*
 * Reads three environment variables through one helper. An unset variable becomes an empty string,
 * and nothing is cached, so each call reads afresh.
 */
#include "platform/log/environment_defaults.h"

#include <cstdlib>

namespace bk {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string EnvironmentRoot() { return Variable("BKCORE_HOME"); }
std::string EnvironmentLogFile() { return Variable("BKCORE_LOG_FILE"); }
std::string EnvironmentLogLevel() { return Variable("BKCORE_LOG_LEVEL"); }

}  // namespace bk
