// Shared by the fuzz targets: the check that turns a broken invariant into a
// crash the fuzzer reports, quiet logging, and a reader that splits one input
// into the arguments a target needs.
//
// A target reports a finding by crashing: FUZZ_CHECK aborts with the failed
// condition, and an exception that escapes LLVMFuzzerTestOneInput ends in
// std::terminate. Everything here is for one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log/log_proxy.h"

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace bk {
namespace fuzz {

// Silences the log, unless BKCORE_LOG_LEVEL asks for records: at tens of
// thousands of inputs a second, records would cost more than the code under
// test. The replay tests set a level, so the message-building code runs too.
inline void QuietLog() {
  if (std::getenv("BKCORE_LOG_LEVEL") == nullptr) bk::log::SetLevel(5);
}

// Takes arguments off the front of an input; an exhausted input yields zeros
// and empty strings, so every input is a valid call.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  // Up to `bytes` bytes, little-endian.
  uint64_t Number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  // A string of the length the next byte names (at most what is left).
  std::string ShortString() { return Take(Byte()); }
  std::string Take(size_t n) {
    if (n > size_) n = size_;
    std::string s(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return s;
  }
  std::string Rest() { return Take(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
}  // namespace bk
