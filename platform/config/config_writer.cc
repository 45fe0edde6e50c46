/*
 * Checks a batch of items, then hands them to ConfigFile::Update as one change. On success it puts
 * the new document in ConfigCache, so getInt without reload sees it at once. The check stops at
 * the first bad item, before any lock or file access. The file's Status maps to a
 * ConfigWriteError: invalid-argument to kConfigWriteInvalidItem, corruption to
 * kConfigWriteUnparsable, anything else to kConfigWriteIoError. The Status itself goes to `cause`.
 */
#include "platform/config/config_writer.h"

#include <memory>

#include "platform/config/config_cache.h"
#include "platform/config/config_file.h"
#include "platform/log/log.h"
#include "platform/text/decimal.h"

namespace {

const char kModule[] = "ConfigWriter";

// A number item holds a signed 64-bit value or an unsigned one (the
// numeric constructor takes a uint64_t).
bool IsDecimalInteger(const std::string& text) {
  int64_t i = 0;
  uint64_t u = 0;
  // UINT64_MAX, as the numeric constructor may write it, is above INT64_MAX and passes only this
  // unsigned parse.
  return bk::ParseDecimal(text, INT64_MIN, INT64_MAX, &i) ||
         bk::ParseDecimal(text, uint64_t{0}, UINT64_MAX, &u);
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
  return writeConfig(items, nullptr);
}

int ConfigWriter::writeConfig(const std::vector<ConfigWriteValue>& items, bk::Status* cause) {
  // Reset first, so `cause` reads OK both for the empty list and for success.
  if (cause) *cause = bk::Status::Ok();
  if (items.empty()) return bk::kConfigWriteOk;
  std::vector<bk::ConfigItem> changes;
  for (const ConfigWriteValue& item : items) {
    const char* why = nullptr;
    // CONFIG_ITEM_VALUE_TYPE is a plain enum over int32_t and can hold any value, so the type is
    // checked explicitly.
    if (item.type != CONFIG_ITEM_VALUE_NUMBER && item.type != CONFIG_ITEM_VALUE_TEXT) {
      why = "unknown value type";
    } else if (item.type == CONFIG_ITEM_VALUE_NUMBER && !IsDecimalInteger(item.value)) {
      why = "numeric item whose value is not a decimal integer";
    } else if (!item.values.empty()) {
      why = "list values cannot be stored";
    }
    if (why) {
      const std::string message = "writeConfig refused " +
                                  bk::IniDocument::Printable(item.section) + "/" +
                                  bk::IniDocument::Printable(item.key) + ": " + why;
      BK_LOG(4, kModule, 0) << message;
      if (cause) *cause = bk::Status::InvalidArgument(message);
      // Returns at the first refused item without touching the file, so a batch is stored whole or
      // not at all.
      return bk::kConfigWriteInvalidItem;
    }
    changes.push_back({item.section, item.key, item.value});
  }
  const std::string path = bk::ConfigFile::Path();
  // The cache receives a new object instead of a changed shared one, so readers still holding the
  // old pointer keep a consistent document.
  auto doc = std::make_shared<bk::IniDocument>();
  bk::Status updated = bk::ConfigFile::Update(path, changes, doc.get());
  if (updated.ok()) {
    bk::ConfigCache::Put(path, doc);
    return bk::kConfigWriteOk;
  }
  // The file's own cause is the caller's; the record says what was refused.
  int rc = bk::kConfigWriteIoError;
  const char* record = "writeConfig failed: ";
  if (updated.code() == bk::StatusCode::kInvalidArgument) {
    rc = bk::kConfigWriteInvalidItem;
    record = "writeConfig refused: ";
  } else if (updated.code() == bk::StatusCode::kCorruption) {
    rc = bk::kConfigWriteUnparsable;
    record = "writeConfig refused, file left as it is: ";
  }
  BK_LOG(4, kModule, 0) << record << updated.message();
  if (cause) *cause = std::move(updated);
  return rc;
}
