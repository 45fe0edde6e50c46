// SecureBytes: a byte buffer for key material and plain text that is wiped
// (OPENSSL_cleanse) before its memory is released or reallocated.
//
// Value type; not thread-safe. Used by the keyring and the vault for keys and
// for decrypted text on its way into a SecString or a caller's string.
#pragma once

#include <vector>

#include "platform/security/sec_string.h"

namespace bk {

using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

}  // namespace bk
