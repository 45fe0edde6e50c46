#include "platform/security/keyring.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/fs/atomic_file.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/base64url.h"
#include "platform/security/keyring_watch.h"
#include "platform/text/decimal.h"
#include "platform/text/hex.h"

namespace bk {
namespace {

const char kHeader[] = "# bkcore keyring: AES-256 keys wrapped under root.key; do not edit.";
const char kFormat[] = "format 1";
const mode_t kSecretFileMode = 0600;

std::atomic<uint64_t> g_saveGeneration{0};

// Binds a wrapped key to its version: a key moved to another version number
// no longer opens.
std::string WrapAad(uint32_t version) { return "bkcore keyring key " + std::to_string(version); }

// A number of the keyring file: decimal in [0, max], written without
// leading zeros.
bool ParseUint(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.size() > 1 && text[0] == '0') return false;
  return ParseDecimal(text, uint64_t{0}, max, value);
}

// root.key holds the 32-byte root key as 64 hex digits and one line feed.
bool ParseRootKey(const std::string& text, SecureBytes* key) {
  size_t n = text.size();
  if (n > 0 && text[n - 1] == '\n') --n;
  if (n != kAesKeySize * 2) return false;
  SecureBytes out(kAesKeySize);
  if (!HexDecode(text.data(), n, out.data())) return false;
  key->swap(out);
  return true;
}

Status ReadRootKey(const std::string& path, SecureBytes* key) {
  std::string text;
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return Status::NotFound("root key " + path + " is missing");
  }
  BK_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  bool ok = ParseRootKey(text, key);
  wipeString(text);
  if (!ok) return Status::Corruption("root key " + path + " is malformed (expected 64 hex digits)");
  return Status::Ok();
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

uint64_t KeyringSaveGeneration() { return g_saveGeneration.load(std::memory_order_acquire); }

std::string Keyring::RootKeyPath(const std::string& root) { return root + "/conf/kmc/root.key"; }
std::string Keyring::KeyringPath(const std::string& root) { return root + "/conf/kmc/keyring"; }
std::string Keyring::LockPath(const std::string& root) { return root + "/conf/kmc/keyring.lock"; }

Status Keyring::Wrap(const SecureBytes& rootKey, KeyringKey* key) {
  std::vector<unsigned char> sealed;
  if (!AesGcmSeal(rootKey.data(), WrapAad(key->version), key->key.data(), key->key.size(),
                  &sealed)) {
    return Status::Internal("cannot wrap a key under the root key (OpenSSL failure)");
  }
  key->wrapped = Base64UrlEncode(sealed.data(), sealed.size());
  return Status::Ok();
}

std::string Keyring::Serialize(const std::vector<KeyringKey>& keys, uint32_t current) {
  std::string out =
      std::string(kHeader) + "\n" + kFormat + "\ncurrent " + std::to_string(current) + "\n";
  for (const KeyringKey& k : keys) {
    out += "key " + std::to_string(k.version) + " " + std::to_string(k.created) + " " + k.wrapped +
           "\n";
  }
  return out;
}

Status Keyring::Create(const std::string& root) {
  const std::string rootKeyPath = RootKeyPath(root);
  const std::string ringPath = KeyringPath(root);
  if (access(ringPath.c_str(), F_OK) == 0) {
    return Status::AlreadyExists("keyring " + ringPath + " already exists");
  }
  SecureBytes rootKey(kAesKeySize);
  KeyringKey first;
  first.version = 1;
  first.created = static_cast<int64_t>(::time(nullptr));
  first.key.resize(kAesKeySize);
  if (!RandomBytes(rootKey.data(), rootKey.size()) ||
      !RandomBytes(first.key.data(), first.key.size())) {
    return Status::Internal("the random generator failed");
  }
  BK_RETURN_IF_ERROR(Wrap(rootKey, &first));
  std::string rootText = HexEncode(rootKey.data(), rootKey.size()) + "\n";
  Status written =
      WriteFileAtomically(rootKeyPath, rootText, ReplaceOptions{kSecretFileMode, true});
  wipeString(rootText);
  if (!written.ok()) return written;
  std::vector<KeyringKey> keys;
  keys.push_back(std::move(first));
  written =
      WriteFileAtomically(ringPath, Serialize(keys, 1), ReplaceOptions{kSecretFileMode, true});
  if (!written.ok()) {
    ::unlink(rootKeyPath.c_str());  // ours: made a moment ago, opens nothing
    return written;
  }
  KeyringWatch::Bump(root);
  g_saveGeneration.fetch_add(1, std::memory_order_acq_rel);
  return Status::Ok();
}

Status Keyring::Load(const std::string& root) {
  const std::string ringPath = KeyringPath(root);
  const std::string rootKeyPath = RootKeyPath(root);
  SecureBytes rootKey;
  BK_RETURN_IF_ERROR(ReadRootKey(rootKeyPath, &rootKey));
  std::string text;
  if (access(ringPath.c_str(), F_OK) != 0 && errno == ENOENT) {
    return Status::NotFound("keyring " + ringPath + " is missing");
  }
  BK_RETURN_IF_ERROR(ReadWholeFile(ringPath, &text));

  std::vector<KeyringKey> keys;
  uint64_t current = 0;
  bool sawFormat = false;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto malformed = [&](const std::string& why) {
    return Status::Corruption("keyring " + ringPath + " is malformed (line " +
                              std::to_string(lineNo) + ": " + why + ")");
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = SplitWords(line);
    if (w.size() == 2 && w[0] == "format") {
      if (w[1] != "1") return malformed("unknown format");
      sawFormat = true;
    } else if (w.size() == 2 && w[0] == "current") {
      if (!ParseUint(w[1], UINT32_MAX, &current) || current == 0) return malformed("bad version");
    } else if (w.size() == 4 && w[0] == "key") {
      uint64_t version = 0, created = 0;
      if (!ParseUint(w[1], UINT32_MAX, &version) || version == 0) return malformed("bad version");
      if (!ParseUint(w[2], INT64_MAX, &created)) return malformed("bad creation time");
      if (!keys.empty() && keys.back().version >= version) {
        return malformed("versions out of order");
      }
      KeyringKey k;
      k.version = static_cast<uint32_t>(version);
      k.created = static_cast<int64_t>(created);
      k.wrapped = w[3];
      SecureBytes sealed;
      if (!Base64UrlDecode(k.wrapped.data(), k.wrapped.size(), &sealed)) {
        return malformed("wrapped key is not base64url");
      }
      if (!AesGcmOpen(rootKey.data(), WrapAad(k.version), sealed.data(), sealed.size(), &k.key) ||
          k.key.size() != kAesKeySize) {
        return Status::Corruption("root key " + rootKeyPath + " does not open key " +
                                  std::to_string(version) + " of keyring " + ringPath +
                                  " (wrong root key or damaged keyring)");
      }
      keys.push_back(std::move(k));
    } else {
      return malformed("unexpected entry");
    }
  }
  lineNo = 0;
  if (!sawFormat) return malformed("no format line");
  if (keys.empty()) return malformed("no key");
  bool found = false;
  for (const KeyringKey& k : keys) found = found || k.version == current;
  if (!found) return malformed("the current key is not in the keyring");

  root_ = root;
  rootKey_.swap(rootKey);
  keys_.swap(keys);
  current_ = static_cast<uint32_t>(current);
  return Status::Ok();
}

Status Keyring::Save() const {
  if (keys_.empty()) return Status::FailedPrecondition("no keyring loaded");
  BK_RETURN_IF_ERROR(WriteFileAtomically(KeyringPath(root_), Serialize(keys_, current_),
                                         ReplaceOptions{kSecretFileMode, false}));
  KeyringWatch::Bump(root_);
  g_saveGeneration.fetch_add(1, std::memory_order_acq_rel);
  return Status::Ok();
}

StatusOr<uint32_t> Keyring::AddKey() {
  if (keys_.empty()) return Status::FailedPrecondition("no keyring loaded");
  if (keys_.back().version == UINT32_MAX) {
    return Status::FailedPrecondition("no key version left");
  }
  KeyringKey k;
  k.version = keys_.back().version + 1;
  k.created = static_cast<int64_t>(::time(nullptr));
  k.key.resize(kAesKeySize);
  if (!RandomBytes(k.key.data(), k.key.size())) {
    return Status::Internal("the random generator failed");
  }
  BK_RETURN_IF_ERROR(Wrap(rootKey_, &k));
  const uint32_t version = k.version;
  current_ = k.version;
  keys_.push_back(std::move(k));
  return version;
}

StatusOr<std::vector<uint32_t>> Keyring::RetireBelow(uint32_t below) {
  if (below > current_) {
    return Status::FailedPrecondition("key " + std::to_string(current_) +
                                      " is current and cannot be retired");
  }
  std::vector<KeyringKey> kept;
  std::vector<uint32_t> gone;
  for (KeyringKey& k : keys_) {
    if (k.version < below) {
      gone.push_back(k.version);
    } else {
      kept.push_back(std::move(k));
    }
  }
  keys_.swap(kept);
  return gone;
}

const KeyringKey* Keyring::Find(uint32_t version) const {
  for (const KeyringKey& k : keys_) {
    if (k.version == version) return &k;
  }
  return nullptr;
}

std::vector<KeyInfo> Keyring::List() const {
  std::vector<KeyInfo> out;
  for (const KeyringKey& k : keys_) out.push_back({k.version, k.created, k.version == current_});
  return out;
}

}  // namespace bk
