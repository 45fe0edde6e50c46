/*
 * Encodes bytes as unpadded base64url text and strictly decodes such text into a SecureBytes
 * buffer. Each full 3-byte group becomes 4 characters, and a trailing 1 or 2 bytes become 2 or 3
 * characters; the decoder rejects any length, character or leftover bit that the encoder cannot
 * produce.
 */
#include "platform/security/base64url.h"

#include <cstdint>

namespace bk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each character, -1 for characters outside the alphabet.
struct DecodeTable {
  int v[256] = {};
  // Built at compile time: every byte maps to -1 except the 64 alphabet characters, which map to
  // their index.
  constexpr DecodeTable() {
    for (int& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode{};

inline int Value(char c) { return kDecode.v[static_cast<unsigned char>(c)]; }

}  // namespace

std::string Base64UrlEncode(const unsigned char* data, size_t size) {
  std::string out;
  // This is the exact output length: 4 bytes give (16 + 2) / 3 = 6, which is 4 characters for the
  // first three bytes and 2 for the last.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = size - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool Base64UrlDecode(const char* text, size_t size, SecureBytes* out) {
  // A lone trailing character carries only 6 bits, less than a byte, so lengths such as 5 are
  // rejected.
  if (size % 4 == 1) return false;
  // For example, 6 characters give 6 / 4 * 3 + (2 - 1) = 4 bytes.
  SecureBytes bytes(size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1));
  size_t o = 0;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    int a = Value(text[i]), b = Value(text[i + 1]), c = Value(text[i + 2]), d = Value(text[i + 3]);
    // Any -1 sets the sign bit of the OR, so one test catches a character outside the alphabet.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    bytes[o++] = static_cast<unsigned char>(v >> 16);
    bytes[o++] = static_cast<unsigned char>(v >> 8);
    bytes[o++] = static_cast<unsigned char>(v);
  }
  size_t rest = size - i;
  if (rest >= 2) {
    int a = Value(text[i]), b = Value(text[i + 1]), c = rest == 3 ? Value(text[i + 2]) : 0;
    if ((a | b | c) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    // The spare bits of the final partial group must be zero (canonical form).
    if ((rest == 2 && (v & 0xFFFF)) || (rest == 3 && (v & 0xFF))) return false;
    bytes[o++] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) bytes[o++] = static_cast<unsigned char>(v >> 8);
  }
  out->swap(bytes);
  return true;
}

}  // namespace bk
