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

enum CONFIG_ITEM_VALUE_TYPE : int32_t {
  CONFIG_ITEM_VALUE_NUMBER = 0,
  CONFIG_ITEM_VALUE_TEXT = 1,
};

class ConfigWriteValue {
 public:
  ConfigWriteValue(const std::string& section, const std::string& key, const std::string& value,
                   CONFIG_ITEM_VALUE_TYPE type);
  // The number is kept as its decimal text in `value`.
  ConfigWriteValue(const std::string& section, const std::string& key, uint64_t number,
                   CONFIG_ITEM_VALUE_TYPE type);
  ConfigWriteValue(const ConfigWriteValue&) = default;
  ConfigWriteValue& operator=(const ConfigWriteValue&) = default;
  virtual ~ConfigWriteValue();

  std::string section;
  std::string key;
  std::string value;
  std::vector<std::string> values;  // reserved for list items; unused by the INI store
  CONFIG_ITEM_VALUE_TYPE type;
};

class ConfigWriter {
 public:
  static int writeConfig(const std::vector<ConfigWriteValue>& items);
};
