// Base64url (RFC 4648 section 5) without padding: the text form of the
// vault's ciphertexts and of the keyring's wrapped keys.
//
// The alphabet is A-Z a-z 0-9 '-' '_': no blank, ':', ';', '=' or line feed,
// so an encoded value can stand in a ':'/';' separated key file, an INI value
// or a file of its own. Decoding is strict: any other character, an
// impossible length or non-zero spare bits make it fail (false, `out`
// untouched), so each byte string has exactly one accepted text.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/security/secure_bytes.h"

namespace bk {

std::string Base64UrlEncode(const unsigned char* data, size_t size);
bool Base64UrlDecode(const char* text, size_t size, SecureBytes* out);

}  // namespace bk
