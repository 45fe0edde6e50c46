// ConfigWriter / ConfigWriteValue: store items in the installation's INI
// configuration file.
//
// writeConfig stores all items or none and returns 0 on success. It takes an
// exclusive lock on the file (so concurrent writers of different items both
// keep theirs), rewrites the whole file into a temporary file in the same
// directory, fsyncs it, renames it over the old one and fsyncs the directory.
// Comments, order and unrelated items survive. It refuses (non-zero, file
// untouched) when the existing file cannot be parsed. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status/status.h"

enum CONFIG_ITEM_VALUE_TYPE : int32_t {
  CONFIG_ITEM_VALUE_NUMBER = 0,
  CONFIG_ITEM_VALUE_TEXT = 1,
};

class ConfigWriteValue {
 public:
  ConfigWriteValue(const std::string& section, const std::string& key, const std::string& value,
                   CONFIG_ITEM_VALUE_TYPE type);
  // The number is kept as its decimal text in `value`; `type` is normally
  // CONFIG_ITEM_VALUE_NUMBER.
  ConfigWriteValue(const std::string& section, const std::string& key, uint64_t number,
                   CONFIG_ITEM_VALUE_TYPE type);
  ConfigWriteValue(const ConfigWriteValue&) = default;
  ConfigWriteValue& operator=(const ConfigWriteValue&) = default;
  virtual ~ConfigWriteValue();

  std::string section;
  std::string key;
  std::string value;
  // Reserved for list items, which the INI store cannot hold: an item with a
  // non-empty list is refused.
  std::vector<std::string> values;
  CONFIG_ITEM_VALUE_TYPE type;
};

class ConfigWriter {
 public:
  // 0 on success, otherwise a bk::ConfigWriteError. An empty list is a
  // success that touches nothing. Failures are logged (level 4, module
  // "ConfigWriter") without the values.
  static int writeConfig(const std::vector<ConfigWriteValue>& items);
  // The same, with the cause of a refusal in `cause` (may be null; OK on
  // success): invalid-argument for an item that cannot be stored, corruption
  // for a file that cannot be parsed (naming its line), otherwise the cause
  // of the lock, read or write that failed (io-error, permission-denied...).
  static int writeConfig(const std::vector<ConfigWriteValue>& items, bk::Status* cause);
};

namespace bk {

enum ConfigWriteError : int {
  kConfigWriteOk = 0,
  kConfigWriteInvalidItem = 1,  // bad name, value not storable on one line, number not
                                // a decimal integer, unknown type, list values given
  kConfigWriteUnparsable = 2,   // the existing file cannot be parsed; left as it is
  kConfigWriteIoError = 3,      // lock, read or write failed; the old file stays
};

}  // namespace bk
