/*
 * Records, for each stored secret, the vault key versions its ciphertexts name, and judges from
 * that record which keys may go. ScanSecretKeys fills the report with four outside secrets and the
 * history adapter's per-version counts. BlockersBelow turns the report into refusal lines, and
 * StaleValues counts the values that are not under the current key.
 */
#include "reencrypt/secret_key_scan.h"

#include <boost/tokenizer.hpp>
#include <utility>

#include "platform/config/config_file.h"
#include "platform/fs/atomic_file.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/file_utility.h"

namespace bk {
namespace {

// Returns the header's key version, or -1 when none is found; int64_t keeps every uint32_t version
// apart from -1.
int64_t VersionOf(const std::string& cipher) {
  uint32_t version = 0;
  return VaultCipherKeyVersion(cipher, &version) ? static_cast<int64_t>(version) : -1;
}

// A secret file read without the FileUtility records (a scan that finds a
// file missing reports it itself).
bool ReadSecretFile(const std::string& path, SecretKeyUse* use, std::string* text) {
  if (Status read = ReadWholeFile(path, text); !read.ok()) {
    use->error = read.message();
    return false;
  }
  // Set only after a successful read, so an unread file is reported with its error instead of
  // counting as holding no secret.
  use->readable = true;
  return true;
}

SecretKeyUse ScanDbKey(const std::string& root) {
  SecretKeyUse use;
  use.name = "conf/dbkey";
  std::string text;
  if (ReadSecretFile(root + "/conf/dbkey", &use, &text)) {
    // Splits on both ':' and ';' and drops empty tokens, so "x1:x2;" followed by a line feed
    // yields "x1", "x2" and the lone line feed.
    boost::char_separator<char> separators(":;", "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tokens(text, separators);
    for (const std::string& token : tokens) {
      if (token.size() >= 2) use.versions.push_back(VersionOf(token));  // 1 char: the final LF
    }
  }
  wipeString(text);
  return use;
}

SecretKeyUse ScanWholeFile(const std::string& name, const std::string& path) {
  SecretKeyUse use;
  use.name = name;
  std::string text;
  if (ReadSecretFile(path, &use, &text)) use.versions.push_back(VersionOf(text));
  wipeString(text);
  return use;
}

SecretKeyUse ScanIamPassword() {
  SecretKeyUse use;
  use.name = "AdminNode/IAMPasswd";
  IniDocument doc;
  const std::string path = ConfigFile::Path();
  if (Status loaded = ConfigFile::Load(path, &doc); !loaded.ok()) {
    use.error = loaded.message();
    return use;
  }
  use.readable = true;
  std::string cipher;  // a ciphertext, not the password
  // An absent or empty value leaves the password readable with no versions, which means no secret;
  // a configuration that fails to load makes it unreadable.
  if (doc.Get("AdminNode", "IAMPasswd", &cipher) && !cipher.empty()) {
    use.versions.push_back(VersionOf(cipher));
  }
  wipeString(cipher);
  return use;
}

std::string VersionList(const std::vector<int64_t>& versions) {
  std::string text;
  for (int64_t v : versions) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

}  // namespace

void ScanSecretKeys(HistoryKeyScanner* history, SecretKeyReport* report) {
  *report = SecretKeyReport();
  uint32_t current = 0;
  // When the vault cannot name its current key, currentVersion stays -1, and StaleValues then
  // counts every version other than -1.
  if (VaultCurrentKeyVersion(&current)) report->currentVersion = current;
  std::string root;
  FileUtility::getCurrentPath(root);
  report->outside.push_back(ScanDbKey(root));
  report->outside.push_back(ScanIamPassword());
  report->outside.push_back(ScanWholeFile("conf/cakey", root + "/conf/cakey"));
  report->outside.push_back(
      ScanWholeFile("conf/cert/AdminNode.secret", root + "/conf/cert/AdminNode.secret"));
  // Without an adapter the history stays unknown, and BlockersBelow turns that into a blocker.
  if (history == nullptr) {
    report->historyError = "no database adapter";
    return;
  }
  StatusOr<HistoryKeyStatus> scanned = history->ScanHistoryKeyVersions();
  report->historyKnown = scanned.ok();
  if (scanned.ok()) {
    report->history = std::move(scanned).value();
  } else {
    report->historyError = scanned.status().message();
  }
}

std::vector<std::string> SecretKeyReport::BlockersBelow(uint32_t below) const {
  std::vector<std::string> out;
  for (const SecretKeyUse& use : outside) {
    if (!use.readable) {
      out.push_back(use.name + ": cannot be read (" + use.error + ")");
      continue;
    }
    std::vector<int64_t> old;
    bool foreign = false;
    for (int64_t v : use.versions) {
      if (v < 0) foreign = true;
      // One secret can give two lines: versions {-1, 2, 7} with `below` 5 report "names no key
      // version" and "under key version 2".
      if (v >= 0 && v < static_cast<int64_t>(below)) old.push_back(v);
    }
    if (foreign) out.push_back(use.name + ": holds text that names no key version");
    if (!old.empty()) out.push_back(use.name + ": under key version " + VersionList(old));
  }
  // Unknown history blocks retirement for any `below`, and its per-version counts are not
  // consulted.
  if (!historyKnown) {
    out.push_back("history records: cannot be read (" + historyError + ")");
    return out;
  }
  for (const auto& entry : history.valuesByVersion) {
    // Negative versions are always below `below`, so they always block; entry.second is the number
    // of values under that version.
    if (entry.first >= static_cast<int64_t>(below)) continue;
    out.push_back("history records: " + std::to_string(entry.second) +
                  (entry.first < 0 ? " values name no key version"
                                   : " values under key version " + std::to_string(entry.first)));
  }
  return out;
}

uint64_t SecretKeyReport::StaleValues() const {
  uint64_t stale = history.staleValues;
  for (const SecretKeyUse& use : outside) {
    // Adds one for each outside ciphertext whose version differs from currentVersion to the
    // history's own stale count.
    for (int64_t v : use.versions) stale += v != currentVersion ? 1 : 0;
  }
  return stale;
}

}  // namespace bk
