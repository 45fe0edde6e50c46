// Lower-case hexadecimal text of bytes, and its inverse.
//
// Pure functions on caller-owned buffers; any thread. HexDecode fails (false,
// output untouched) on an odd length or a character that is not a hex digit.
#pragma once

#include <cstddef>
#include <string>

namespace bk {

// Two lower-case hex digits per byte ("00ff10").
std::string HexEncode(const void* data, size_t size);
inline std::string HexEncode(const std::string& bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

// Decodes `size` hex digits (either case) into size / 2 bytes at `out`.
bool HexDecode(const char* text, size_t size, unsigned char* out);

}  // namespace bk
