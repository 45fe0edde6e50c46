#include "platform/log/safe_output.h"

#include <openssl/sha.h>

std::string GetSafeOutputString(const std::string& text, char mask, uint64_t count) {
  std::string out(static_cast<size_t>(count), mask);
  if (text.empty()) return out;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  out.push_back('#');
  for (int i = 0; i < 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}
