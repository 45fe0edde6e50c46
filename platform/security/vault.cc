#include "platform/security/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "platform/fs/installation_root.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/security/vault_metrics.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/base64url.h"
#include "platform/security/keyring.h"
#include "platform/security/keyring_watch.h"
#include "platform/status/status.h"
#include "platform/text/decimal.h"

namespace {

const char kModule[] = "SecuritySS";
const size_t kMaxVersionDigits = 10;

// How long a cached keyring is trusted without looking at its file when the
// shared change counter has not moved: the counter catches every change made
// through the library at once; this bounds how long a change made by hand
// goes unseen.
const int64_t kRecheckNanos = 1000000000;

int64_t CoarseNowNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // vDSO: no system call
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The keyring last loaded, with the identity of the file it came from. The
// keyring's directory is held open, so a file check is one fstatat of a
// single name rather than a walk of the whole path.
struct CachedKeyring {
  std::string root;
  int dirFd = -1;
  bk::KeyringWatch watch;
  uint64_t counter = 0;     // watch value when the file was last checked
  uint64_t generation = 0;  // in-process save generation, likewise
  int64_t recheckAt = 0;    // coarse clock
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  std::shared_ptr<const bk::Keyring> keyring;
};

std::mutex g_cacheMu;
CachedKeyring g_cache;  // guarded by g_cacheMu

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void OpenKeyringDir(const std::string& root) {
  if (g_cache.dirFd >= 0) ::close(g_cache.dirFd);
  g_cache.dirFd = ::open((root + "/conf/kmc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_cache.root = root;
  g_cache.keyring.reset();
  if (g_cache.dirFd >= 0) {
    g_cache.watch.Attach(root);
  } else {
    g_cache.watch.Detach();
  }
}

// Stats the keyring file of `root` and reads the change counter just
// before; reopens the directory once when it was replaced since it was
// opened.
bool StatKeyring(const std::string& root, struct stat* st, uint64_t* counter) {
  if (g_cache.root != root || g_cache.dirFd < 0) OpenKeyringDir(root);
  *counter = g_cache.watch.Value();
  if (g_cache.dirFd >= 0 && ::fstatat(g_cache.dirFd, "keyring", st, 0) == 0) return true;
  OpenKeyringDir(root);
  *counter = g_cache.watch.Value();
  return g_cache.dirFd >= 0 && ::fstatat(g_cache.dirFd, "keyring", st, 0) == 0;
}

bool SameFile(const struct stat& st) {
  return g_cache.dev == st.st_dev && g_cache.ino == st.st_ino && g_cache.size == st.st_size &&
         SameTime(g_cache.mtime, st.st_mtim) && SameTime(g_cache.ctime, st.st_ctim);
}

// The current keyring. Without a system call while nothing says it changed
// (same root, same counters, recent check); otherwise the file's identity is
// checked and the keyring loaded again when the file is another one.
// The record of a failure and its cause as a value: the same words.
int Refuse(int rc, std::string message, bk::Status* cause) {
  BK_LOG(4, kModule, 0) << message;
  if (cause) *cause = bk::VaultStatus(rc, std::move(message));
  return rc;
}

int GetKeyring(const std::string& root, const char* caller, bool forceCheck,
               std::shared_ptr<const bk::Keyring>* out, bk::Status* cause) {
  const uint64_t generation = bk::KeyringSaveGeneration();
  const int64_t now = CoarseNowNanos();
  struct stat st;
  uint64_t counter = 0;
  {
    std::lock_guard<std::mutex> lock(g_cacheMu);
    if (!forceCheck && g_cache.keyring && g_cache.root == root && g_cache.watch.attached() &&
        g_cache.watch.Value() == g_cache.counter && g_cache.generation == generation &&
        now < g_cache.recheckAt) {
      *out = g_cache.keyring;
      return bk::kVaultOk;
    }
    // The counter is read before the file is looked at: a change after
    // that moves it again, so the next call checks once more.
    if (!StatKeyring(root, &st, &counter)) {
      return Refuse(bk::kVaultKeyringUnavailable,
                    std::string(caller) + " failed: keyring " + bk::Keyring::KeyringPath(root) +
                        " is missing",
                    cause);
    }
    if (g_cache.keyring && SameFile(st)) {
      g_cache.counter = counter;
      g_cache.generation = generation;
      g_cache.recheckAt = now + kRecheckNanos;
      *out = g_cache.keyring;
      return bk::kVaultOk;
    }
  }
  auto keyring = std::make_shared<bk::Keyring>();
  if (bk::Status loaded = keyring->Load(root); !loaded.ok()) {
    return Refuse(bk::kVaultKeyringUnavailable,
                  std::string(caller) + " failed: " + loaded.message(), cause);
  }
  std::lock_guard<std::mutex> lock(g_cacheMu);
  if (g_cache.root == root) {
    // Identity and counters taken before the load: a change in between
    // makes the next call look again rather than keep a stale keyring.
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime = st.st_mtim;
    g_cache.ctime = st.st_ctim;
    g_cache.counter = counter;
    g_cache.generation = generation;
    g_cache.recheckAt = now + kRecheckNanos;
    g_cache.keyring = keyring;
  }
  *out = std::move(keyring);
  return bk::kVaultOk;
}

// The additional data of a ciphertext: its own header, so the version it
// names is authenticated together with the content.
std::string Header(uint32_t version) { return "v" + std::to_string(version) + "."; }

// Splits "v<N>.<body>" with an optional final LF or CR LF.
bool ParseCipher(const char* text, size_t size, uint32_t* version, const char** body,
                 size_t* bodySize) {
  if (size > 0 && text[size - 1] == '\n') {
    --size;
    if (size > 0 && text[size - 1] == '\r') --size;
  }
  if (size < 3 || text[0] != 'v') return false;
  // One to ten digits without a leading zero, then '.'.
  size_t i = 1;
  while (i < size && i <= kMaxVersionDigits + 1 && text[i] >= '0' && text[i] <= '9') ++i;
  uint64_t v = 0;
  if (text[1] == '0' || i >= size || text[i] != '.' ||
      !bk::ParseDecimal(std::string_view(text + 1, i - 1), 0, UINT32_MAX, &v)) {
    return false;
  }
  *version = static_cast<uint32_t>(v);
  *body = text + i + 1;
  *bodySize = size - i - 1;
  return true;
}

int Encrypt(const std::string& root, const char* caller, const char* plain, size_t size,
            std::string* cipher, bk::Status* cause) {
  std::shared_ptr<const bk::Keyring> keyring;
  if (int rc = GetKeyring(root, caller, /*forceCheck=*/false, &keyring, cause)) return rc;
  const bk::KeyringKey* key = keyring->Current();
  std::string header = Header(key->version);
  std::vector<unsigned char> sealed;
  if (!bk::AesGcmSeal(key->key.data(), header, reinterpret_cast<const unsigned char*>(plain), size,
                      &sealed)) {
    return Refuse(bk::kVaultCryptoFailure, std::string(caller) + " failed: encryption error",
                  cause);
  }
  *cipher = header + bk::Base64UrlEncode(sealed.data(), sealed.size());
  return bk::kVaultOk;
}

int Decrypt(const std::string& root, const char* caller, const char* text, size_t size,
            bk::SecureBytes* plain, bk::Status* cause) {
  uint32_t version = 0;
  const char* body = nullptr;
  size_t bodySize = 0;
  bk::SecureBytes sealed;
  if (!ParseCipher(text, size, &version, &body, &bodySize) ||
      !bk::Base64UrlDecode(body, bodySize, &sealed) ||
      sealed.size() < bk::kGcmNonceSize + bk::kGcmTagSize) {
    return Refuse(bk::kVaultMalformedCipher,
                  std::string(caller) + " failed: the text is not a vault ciphertext", cause);
  }
  std::shared_ptr<const bk::Keyring> keyring;
  if (int rc = GetKeyring(root, caller, /*forceCheck=*/false, &keyring, cause)) return rc;
  const bk::KeyringKey* key = keyring->Find(version);
  if (!key) {
    // A key added a moment ago by a writer the counter does not see.
    if (int rc = GetKeyring(root, caller, /*forceCheck=*/true, &keyring, cause)) return rc;
    key = keyring->Find(version);
  }
  if (!key) {
    return Refuse(bk::kVaultUnknownKey,
                  std::string(caller) + " failed: key version " + std::to_string(version) +
                      " is not in the keyring",
                  cause);
  }
  if (!bk::AesGcmOpen(key->key.data(), Header(version), sealed.data(), sealed.size(), plain)) {
    return Refuse(bk::kVaultAuthenticationFailed,
                  std::string(caller) + " failed: the ciphertext does not authenticate under key " +
                      std::to_string(version) + " (tampered or truncated)",
                  cause);
  }
  return bk::kVaultOk;
}

// Counts one vault operation when metrics are installed; returns `rc`.
int Counted(bool encrypt, int rc) {
  if (const bk::VaultSeries* m = bk::VaultMetrics()) {
    const bool ok = rc == bk::kVaultOk;
    (encrypt ? (ok ? m->vaultEncryptOk : m->vaultEncryptFailed)
             : (ok ? m->vaultDecryptOk : m->vaultDecryptFailed))
        ->Increment();
  }
  return rc;
}

// Success clears a cause the caller passed in.
int Done(int rc, bk::Status* cause) {
  if (rc == bk::kVaultOk && cause) *cause = bk::Status::Ok();
  return rc;
}

}  // namespace

namespace SecuritySS {

int VaultEncryptInfo(const std::string& plain, std::string& cipher) {
  return VaultEncryptInfo(plain, cipher, nullptr);
}

int VaultDecryptInfo(const std::string& cipher, std::string& plain) {
  return VaultDecryptInfo(cipher, plain, nullptr);
}

int VaultEncryptInfo(const SecString& plain, SecString& cipher) {
  return VaultEncryptInfo(plain, cipher, nullptr);
}

int VaultDecryptInfo(const SecString& cipher, SecString& plain) {
  return VaultDecryptInfo(cipher, plain, nullptr);
}

int VaultEncryptInfo(const std::string& plain, std::string& cipher, bk::Status* cause) {
  std::string out;
  int rc = Counted(true, Encrypt(bk::CurrentInstallationRoot(), "VaultEncryptInfo", plain.data(),
                                 plain.size(), &out, cause));
  if (rc == bk::kVaultOk) cipher.swap(out);
  return Done(rc, cause);
}

int VaultDecryptInfo(const std::string& cipher, std::string& plain, bk::Status* cause) {
  bk::SecureBytes out;
  int rc = Counted(false, Decrypt(bk::CurrentInstallationRoot(), "VaultDecryptInfo", cipher.data(),
                                  cipher.size(), &out, cause));
  if (rc == bk::kVaultOk) plain.assign(reinterpret_cast<const char*>(out.data()), out.size());
  return Done(rc, cause);
}

int VaultEncryptInfo(const SecString& plain, SecString& cipher, bk::Status* cause) {
  std::string out;
  int rc = Counted(true, Encrypt(bk::CurrentInstallationRoot(), "VaultEncryptInfo", plain.data(),
                                 plain.size(), &out, cause));
  if (rc == bk::kVaultOk) cipher.assign(out);
  return Done(rc, cause);
}

int VaultDecryptInfo(const SecString& cipher, SecString& plain, bk::Status* cause) {
  bk::SecureBytes out;
  int rc = Counted(false, Decrypt(bk::CurrentInstallationRoot(), "VaultDecryptInfo", cipher.data(),
                                  cipher.size(), &out, cause));
  if (rc == bk::kVaultOk) plain.assign(reinterpret_cast<const char*>(out.data()), out.size());
  return Done(rc, cause);
}

}  // namespace SecuritySS

namespace bk {

bool VaultCipherKeyVersion(const std::string& cipher, uint32_t* version) {
  return VaultCipherKeyVersion(cipher.data(), cipher.size(), version);
}

bool VaultCipherKeyVersion(const char* cipher, size_t size, uint32_t* version) {
  uint32_t v = 0;
  const char* body = nullptr;
  size_t bodySize = 0;
  if (!ParseCipher(cipher, size, &v, &body, &bodySize)) return false;
  for (size_t i = 0; i < bodySize; ++i) {
    char c = body[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  *version = v;
  return true;
}

bool VaultCurrentKeyVersion(uint32_t* version) {
  StatusOr<uint32_t> current = VaultCurrentKeyVersion(CurrentInstallationRoot());
  if (!current.ok()) return false;
  *version = *current;
  return true;
}

StatusOr<uint32_t> VaultCurrentKeyVersion(const std::string& root) {
  std::shared_ptr<const Keyring> keyring;
  Status cause;
  if (GetKeyring(root, "VaultCurrentKeyVersion", /*forceCheck=*/true, &keyring, &cause) !=
      kVaultOk) {
    return cause;
  }
  return keyring->current();
}

Status VaultEncrypt(const std::string& root, const std::string& plain, std::string* cipher) {
  Status cause;
  std::string out;
  if (Counted(true, Encrypt(root, "VaultEncryptInfo", plain.data(), plain.size(), &out, &cause)) !=
      kVaultOk) {
    return cause;
  }
  cipher->swap(out);
  return Status::Ok();
}

Status VaultDecrypt(const std::string& root, const std::string& cipher, SecString* plain) {
  Status cause;
  SecureBytes out;
  if (Counted(false, Decrypt(root, "VaultDecryptInfo", cipher.data(), cipher.size(), &out,
                             &cause)) != kVaultOk) {
    return cause;
  }
  plain->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return Status::Ok();
}

Status VaultStatus(int rc, std::string message) {
  switch (rc) {
    case kVaultOk:
      return Status::Ok();
    case kVaultKeyringUnavailable:
      return Status::FailedPrecondition(std::move(message));
    case kVaultMalformedCipher:
      return Status::InvalidArgument(std::move(message));
    case kVaultUnknownKey:
      return Status::NotFound(std::move(message));
    case kVaultAuthenticationFailed:
      return Status::Corruption(std::move(message));
    default:
      return Status::Internal(std::move(message));
  }
}

}  // namespace bk
