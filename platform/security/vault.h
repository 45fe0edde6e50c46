// SecuritySS vault: encrypts and decrypts the product's stored secrets with the
// keys of the installation's keyring (conf/kmc/keyring under the root that
// FileUtility::getCurrentPath names).
//
// Encryption uses the current key (AES-256-GCM, fresh random nonce); the
// ciphertext text names its key version and is printable base64 without ':',
// ';', blanks or line feeds. Decryption accepts text made under any key still
// in the keyring, optionally followed by one final LF or CR LF, and verifies
// the tag. Every function returns 0 on success and a non-zero code on failure,
// leaving the output untouched then. Plain text never reaches a log record or
// an error message. Thread-safe.
#pragma once

#include <string>

#include "platform/security/sec_string.h"

namespace SecuritySS {

int VaultEncryptInfo(const std::string& plain, std::string& cipher);
int VaultDecryptInfo(const std::string& cipher, std::string& plain);
int VaultEncryptInfo(const SecString& plain, SecString& cipher);
int VaultDecryptInfo(const SecString& cipher, SecString& plain);

}  // namespace SecuritySS
