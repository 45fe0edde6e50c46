/*
 * Wipes secret bytes with OPENSSL_cleanse before they are dropped. SecString's assignment, move
 * assignment and destruction all go through clear, which wipes the whole buffer.
 */
#include "platform/security/sec_string.h"

#include <openssl/crypto.h>

namespace bk {
void CleanseMemory(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

void wipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  // Also the spare capacity: a shorter assignment may have left bytes there.
  if (s.capacity() > s.size()) OPENSSL_cleanse(&s[0] + s.size(), s.capacity() - s.size());
  s.clear();
}
}  // namespace bk

SecString& SecString::operator=(const SecString& other) {
  if (this != &other) assign(other.data_.data(), other.data_.size());
  return *this;
}

SecString& SecString::operator=(SecString&& other) noexcept {
  if (this != &other) {
    clear();
    // After clear, the swap hands other the wiped, emptied buffer and leaves this object owning
    // the moved-in text.
    data_.swap(other.data_);
  }
  return *this;
}

SecString::~SecString() { clear(); }

void SecString::assign(const char* data, std::size_t size) {
  clear();
  data_.assign(data, data + size);
}

void SecString::clear() {
  // This wipes the full capacity, not just the size, so bytes beyond the current text are wiped
  // too.
  bk::CleanseMemory(data_.data(), data_.capacity());
  data_.clear();
}

void SecString::wipeString(std::string& s) const { bk::wipeString(s); }
