/*
 * Turns a secret into a masked string: `count` mask characters, then, for non-empty text only, '#'
 * and the first two SHA-256 digest bytes in hex.
 */
#include "platform/log/safe_output.h"

#include <openssl/sha.h>

#include "platform/text/hex.h"

std::string GetSafeOutputString(const std::string& text, char mask, uint64_t count) {
  std::string out(static_cast<size_t>(count), mask);
  if (text.empty()) return out;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  out.push_back('#');
  out += bk::HexEncode(digest, 2);
  return out;
}
