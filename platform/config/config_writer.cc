#include "platform/config/config_writer.h"

#include <memory>

#include "platform/config/config_cache.h"
#include "platform/config/config_file.h"
#include "platform/log/log.h"

namespace {

const char kModule[] = "ConfigWriter";

bool IsDecimalInteger(const std::string& text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i == text.size() || text.size() - i > 20) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

ConfigWriteValue::ConfigWriteValue(const std::string& section, const std::string& key,
                                   const std::string& value, CONFIG_ITEM_VALUE_TYPE type)
    : section(section), key(key), value(value), type(type) {}

ConfigWriteValue::ConfigWriteValue(const std::string& section, const std::string& key,
                                   uint64_t number, CONFIG_ITEM_VALUE_TYPE type)
    : section(section), key(key), value(std::to_string(number)), type(type) {}

ConfigWriteValue::~ConfigWriteValue() = default;

int ConfigWriter::writeConfig(const std::vector<ConfigWriteValue>& items) {
  if (items.empty()) return bk::kConfigWriteOk;
  std::vector<bk::ConfigItem> changes;
  for (const ConfigWriteValue& item : items) {
    const char* why = nullptr;
    if (item.type != CONFIG_ITEM_VALUE_NUMBER && item.type != CONFIG_ITEM_VALUE_TEXT) {
      why = "unknown value type";
    } else if (item.type == CONFIG_ITEM_VALUE_NUMBER && !IsDecimalInteger(item.value)) {
      why = "numeric item whose value is not a decimal integer";
    } else if (!item.values.empty()) {
      why = "list values cannot be stored";
    }
    if (why) {
      BK_LOG(4, kModule, 0) << "writeConfig refused " << bk::IniDocument::Printable(item.section)
                            << "/" << bk::IniDocument::Printable(item.key) << ": " << why;
      return bk::kConfigWriteInvalidItem;
    }
    changes.push_back({item.section, item.key, item.value});
  }
  const std::string path = bk::ConfigFile::Path();
  auto doc = std::make_shared<bk::IniDocument>();
  std::string error;
  bk::ConfigFile::Status status = bk::ConfigFile::Update(path, changes, doc.get(), &error);
  switch (status) {
    case bk::ConfigFile::kOk:
      bk::ConfigCache::Put(path, doc);
      return bk::kConfigWriteOk;
    case bk::ConfigFile::kInvalidItem:
      BK_LOG(4, kModule, 0) << "writeConfig refused: " << error;
      return bk::kConfigWriteInvalidItem;
    case bk::ConfigFile::kUnparsable:
      BK_LOG(4, kModule, 0) << "writeConfig refused, file left as it is: " << error;
      return bk::kConfigWriteUnparsable;
    default:
      BK_LOG(4, kModule, 0) << "writeConfig failed: " << error;
      return bk::kConfigWriteIoError;
  }
}
