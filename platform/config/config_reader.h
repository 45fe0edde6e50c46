// ConfigReader: reads items of the installation's INI configuration file
// (conf/bkcore.ini under the root that FileUtility::getCurrentPath names).
//
// getInt(section, key, reload): with `reload` true the file is read afresh
// (and the process's cached copy refreshed); with false the cached copy is
// used when there is one, so a change made by another process is seen only
// by the next reload (changes made through ConfigWriter in this process
// refresh the cache at once). A missing item or file reads as 0; a value
// that is not a signed 32-bit decimal integer reads as 0 after a level-4
// record; so does a file that cannot be parsed.
// getString and getAdminNodeIAMPasswd always read the file afresh.
// Records go to module "ConfigReader" and never show a value. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/security/sec_string.h"
#include "platform/status/status.h"

class ConfigReader {
 public:
  static int32_t getInt(const std::string& section, const std::string& key, bool reload);
  // The AdminNode/IAMPasswd item (a ciphertext) as a SecString; empty when absent.
  static SecString getAdminNodeIAMPasswd();
  // The item's text, or `fallback` when absent.
  static std::string getString(const std::string& section, const std::string& key,
                               const std::string& fallback = std::string());
};

namespace bk {

// Strict form of getInt for callers that must tell "0" from "unknown": the
// value (0 when the item is absent from the file), or the cause when the
// file is missing (not-found), cannot be read or parsed, or the value is not
// a plain 32-bit decimal integer ("yes", "4294967296": corruption). Always
// reads the file afresh.
StatusOr<int32_t> ReadConfigInt(const std::string& section, const std::string& key);

}  // namespace bk
