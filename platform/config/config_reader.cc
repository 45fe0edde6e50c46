/*
 * Reads configuration items. getInt serves from the per-path ConfigCache unless asked to reload,
 * and fills the cache on a miss. getString, getAdminNodeIAMPasswd and ReadConfigInt always load
 * the file afresh. getInt and getString turn any failure into a default after a log record, while
 * ReadConfigInt returns the Status. Integers in both paths go through ParseInt32, so they accept
 * the same text.
 */
#include "platform/config/config_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/config/config_cache.h"
#include "platform/config/config_file.h"
#include "platform/log/log.h"
#include "platform/text/decimal.h"

namespace {

const char kModule[] = "ConfigReader";

// A 32-bit value of the file: the strict decimal rule, except that a value
// written by hand may carry one explicit '+' ("+3").
bool ParseInt32(const std::string& text, int32_t* value) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // Once the '+' is stripped, a leading '-' would make "+-5" read as -5, so it is refused here.
    if (!digits.empty() && digits[0] == '-') return false;
  }
  int64_t v = 0;
  // Parsing into 64 bits with the int32 bounds refuses out-of-range text such as "2147483648", so
  // the narrowing cast below cannot wrap.
  if (!bk::ParseDecimal(digits, int64_t{INT32_MIN}, int64_t{INT32_MAX}, &v)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// The file as it is now; an empty document when it is missing or cannot be
// read (after a record).
std::shared_ptr<const bk::IniDocument> LoadNow(const std::string& path) {
  auto doc = std::make_shared<bk::IniDocument>();
  const bk::Status loaded = bk::ConfigFile::Load(path, doc.get());
  // A missing file is logged at level 3 and other failures at level 4. Either way the empty
  // document is returned, so every item then reads as absent.
  if (loaded.code() == bk::StatusCode::kNotFound) {
    BK_LOG(3, kModule, 0) << loaded.message();
  } else if (!loaded.ok()) {
    BK_LOG(4, kModule, 0) << loaded.message();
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
    // Even the empty document of a missing file is cached. Later non-reload calls keep reading 0
    // until a reload or a ConfigWriter write refreshes the entry.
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
  // The plain copy is wiped once the SecString holds the text.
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

StatusOr<int32_t> ReadConfigInt(const std::string& section, const std::string& key) {
  IniDocument doc;
  BK_RETURN_IF_ERROR(ConfigFile::Load(ConfigFile::Path(), &doc));
  std::string text;
  // An absent item is 0 with OK, unlike a missing file, which returns not-found.
  if (!doc.Get(section, key, &text)) return 0;
  int32_t value = 0;
  if (!ParseInt32(text, &value)) {
    return Status::Corruption("configuration item " + section + "/" + key +
                              " is not a 32-bit integer");
  }
  return value;
}

}  // namespace bk
