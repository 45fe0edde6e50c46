#include "platform/config/config_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/config/config_cache.h"
#include "platform/config/config_file.h"
#include "platform/log/log.h"

namespace {

const char kModule[] = "ConfigReader";

bool ParseInt32(const std::string& text, int32_t* value) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size() || text.size() - i > 11) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// The file as it is now; an empty document when it is missing or cannot be
// read (after a record).
std::shared_ptr<const bk::IniDocument> LoadNow(const std::string& path) {
  auto doc = std::make_shared<bk::IniDocument>();
  std::string error;
  bk::ConfigFile::Status status = bk::ConfigFile::Load(path, doc.get(), &error);
  if (status == bk::ConfigFile::kMissing) {
    BK_LOG(3, kModule, 0) << "configuration file " << path << " is missing";
  } else if (status != bk::ConfigFile::kOk) {
    BK_LOG(4, kModule, 0) << error;
  }
  return doc;
}

}  // namespace

int32_t ConfigReader::getInt(const std::string& section, const std::string& key, bool reload) {
  const std::string path = bk::ConfigFile::Path();
  std::shared_ptr<const bk::IniDocument> doc;
  if (!reload) doc = bk::ConfigCache::Get(path);
  if (!doc) {
    doc = LoadNow(path);
    bk::ConfigCache::Put(path, doc);
  }
  std::string text;
  if (!doc->Get(section, key, &text)) return 0;
  int32_t value = 0;
  if (!ParseInt32(text, &value)) {
    BK_LOG(4, kModule, 0) << "configuration item " << section << "/" << key
                          << " is not a 32-bit integer; reading it as 0";
    return 0;
  }
  return value;
}

SecString ConfigReader::getAdminNodeIAMPasswd() {
  std::string text = getString("AdminNode", "IAMPasswd");
  SecString out(text);
  bk::wipeString(text);
  return out;
}

std::string ConfigReader::getString(const std::string& section, const std::string& key,
                                    const std::string& fallback) {
  std::shared_ptr<const bk::IniDocument> doc = LoadNow(bk::ConfigFile::Path());
  std::string text;
  return doc->Get(section, key, &text) ? text : fallback;
}

namespace bk {

bool ReadConfigInt(const std::string& section, const std::string& key, int32_t* value,
                   std::string* error) {
  IniDocument doc;
  const std::string path = ConfigFile::Path();
  ConfigFile::Status status = ConfigFile::Load(path, &doc, error);
  if (status == ConfigFile::kMissing) {
    *error = "configuration file " + path + " is missing";
    return false;
  }
  if (status != ConfigFile::kOk) return false;
  std::string text;
  if (!doc.Get(section, key, &text)) {
    *value = 0;
    return true;
  }
  if (!ParseInt32(text, value)) {
    *error = "configuration item " + section + "/" + key + " is not a 32-bit integer";
    return false;
  }
  return true;
}

}  // namespace bk
