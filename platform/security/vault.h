// SecuritySS vault: encrypts and decrypts the product's stored secrets with the
// keys of the installation's keyring (conf/kmc/keyring under the root that
// FileUtility::getCurrentPath names).
//
// Encryption uses the current key (AES-256-GCM, fresh random 96-bit nonce);
// the ciphertext text is "v<version>.<base64url of nonce|ciphertext|tag>": it
// names its key version and holds no ':', ';', '=', blanks or line feeds.
// Decryption accepts text made under any key still in the keyring, optionally
// followed by one final LF or CR LF, and verifies the tag. Every function
// returns 0 on success and a non-zero code (bk::VaultError) on failure,
// leaving the output untouched then; the forms with a `cause` also give the
// reason as a bk::Status (OK on success), in the words of the level-4 record
// they write. Plain text never reaches a log record, an error message or a
// cause. Thread-safe.
//
// The keyring is cached in memory. A call normally makes no system call to
// validate it: every keyring writer of the library bumps a change counter
// shared between processes (KeyringWatch), so a rotation or retirement by
// this or another process is seen by the next call. The file itself is
// checked (one fstatat) when the counter moved, at least once a second (for
// changes made by hand), and when a ciphertext names a key the cache lacks.
// The root key is read only when the keyring is (re)loaded: keys already
// unwrapped stay usable if root.key is later removed, until the keyring
// changes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/security/sec_string.h"
#include "platform/status/status.h"

namespace SecuritySS {

int VaultEncryptInfo(const std::string& plain, std::string& cipher);
int VaultDecryptInfo(const std::string& cipher, std::string& plain);
int VaultEncryptInfo(const SecString& plain, SecString& cipher);
int VaultDecryptInfo(const SecString& cipher, SecString& plain);

// The same, with the cause of a failure in `cause` (may be null).
int VaultEncryptInfo(const std::string& plain, std::string& cipher, bk::Status* cause);
int VaultDecryptInfo(const std::string& cipher, std::string& plain, bk::Status* cause);
int VaultEncryptInfo(const SecString& plain, SecString& cipher, bk::Status* cause);
int VaultDecryptInfo(const SecString& cipher, SecString& plain, bk::Status* cause);

}  // namespace SecuritySS

namespace bk {

// The non-zero results of the vault functions.
enum VaultError : int {
  kVaultOk = 0,
  kVaultKeyringUnavailable = 1,    // keyring or root key missing, malformed or wrong
  kVaultMalformedCipher = 2,       // empty, not "v<N>.<base64url>", too short
  kVaultUnknownKey = 3,            // names a key version that is not in the keyring
  kVaultAuthenticationFailed = 4,  // tag mismatch: tampered or truncated
  kVaultCryptoFailure = 5,         // OpenSSL or the random generator failed
};

// The key version a ciphertext names (a final LF or CR LF allowed); false
// when the text is not in the vault's format. Checks the form only.
bool VaultCipherKeyVersion(const std::string& cipher, uint32_t* version);
bool VaultCipherKeyVersion(const char* cipher, size_t size, uint32_t* version);

// The keyring's current key version; false (after a level-4 record) when
// the keyring cannot be loaded.
bool VaultCurrentKeyVersion(uint32_t* version);
// The same for the keyring of `root`, with the cause when it cannot be loaded.
StatusOr<uint32_t> VaultCurrentKeyVersion(const std::string& root);

// Encrypts `plain` under the current key of the keyring of `root` (not the
// process's installation root): for setting up a root before any process
// works on it.
Status VaultEncrypt(const std::string& root, const std::string& plain, std::string* cipher);
// Decrypts `cipher` with the keyring of `root`, likewise.
Status VaultDecrypt(const std::string& root, const std::string& cipher, SecString* plain);

// The Status that a vault result `rc` stands for, with `message` (OK for 0):
// keyring unavailable is failed-precondition, a malformed text
// invalid-argument, an unknown key version not-found, a text that does not
// verify corruption, anything else internal.
Status VaultStatus(int rc, std::string message);

}  // namespace bk
