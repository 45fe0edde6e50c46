// ConfigReader: reads items of the installation's INI configuration file
// (conf/bkcore.ini under the root that FileUtility::getCurrentPath names).
//
// getInt's third argument asks for the file to be read afresh instead of from
// the process's cached copy. A missing item reads as 0; a value that is not a
// signed 32-bit integer reads as 0 after a level-4 record. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/security/sec_string.h"

class ConfigReader {
 public:
  static int32_t getInt(const std::string& section, const std::string& key, bool reload);
  // The AdminNode/IAMPasswd item (a ciphertext) as a SecString; empty when absent.
  static SecString getAdminNodeIAMPasswd();
  // The item's text, or `fallback` when absent.
  static std::string getString(const std::string& section, const std::string& key,
                               const std::string& fallback = std::string());
};
