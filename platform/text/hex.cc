/*
 * Converts bytes to lower-case hex text and back; decoding checks every character with HexValue
 * before writing anything, so failed input leaves the output buffer unchanged.
 */
#include "platform/text/hex.h"

namespace bk {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

bool HexDecode(const char* text, size_t size, unsigned char* out) {
  if (size % 2 != 0) return false;
  for (size_t i = 0; i < size; ++i) {
    if (HexValue(text[i]) < 0) return false;
  }
  for (size_t i = 0; i < size / 2; ++i) {
    // Each pair maps to one byte, e.g. "Fe" gives 15 * 16 + 14 = 254.
    out[i] = static_cast<unsigned char>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
  }
  return true;
}

}  // namespace bk
