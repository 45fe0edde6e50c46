// AES-256-GCM sealing with a fresh random 96-bit nonce, the one cipher of the
// keyring (wrapping keys under the root key) and of the vault (secrets under
// a keyring key).
//
// A sealed blob is nonce (12 bytes) | ciphertext | tag (16 bytes); `aad` is
// authenticated but not stored. Open verifies the tag before anything is
// returned. Both return false on failure and leave the output untouched.
// Thread-safe (each thread keeps its own cipher context).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/security/secure_bytes.h"

namespace bk {

constexpr size_t kAesKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

// Fills `p` from OpenSSL's random generator; false if it cannot.
bool RandomBytes(unsigned char* p, size_t n);

bool AesGcmSeal(const unsigned char* key, const std::string& aad, const unsigned char* plain,
                size_t size, std::vector<unsigned char>* sealed);
bool AesGcmOpen(const unsigned char* key, const std::string& aad, const unsigned char* sealed,
                size_t size, SecureBytes* plain);

}  // namespace bk
