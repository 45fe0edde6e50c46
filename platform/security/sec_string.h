// SecString: secret text in memory that is wiped when it is released.
//
// The text lives in a buffer whose every deallocation (destruction, growth,
// replacement) is preceded by OPENSSL_cleanse, so no copy of the secret is left
// behind in freed memory by this object. Converting to std::string makes an
// ordinary copy: wipe it with wipeString when done. Not thread-safe; value
// semantics (copies are independent and each wipes itself).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bk {
// Allocator that cleanses memory before giving it back.
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const CleansingAllocator<U>&) const { return false; }
};
void CleanseMemory(void* p, std::size_t n);
template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) {
  CleanseMemory(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}
}  // namespace bk

class SecString {
 public:
  SecString() = default;
  explicit SecString(const std::string& text) { assign(text); }
  SecString(const char* data, std::size_t size) { assign(data, size); }
  SecString(const SecString&) = default;
  SecString(SecString&&) noexcept = default;
  SecString& operator=(const SecString& other);
  SecString& operator=(SecString&& other) noexcept;
  ~SecString();

  // Replaces the held text; the old text is wiped.
  void assign(const std::string& text) { assign(text.data(), text.size()); }
  void assign(const char* data, std::size_t size);
  void clear();

  // A copy of the held text as a standard string (wipe it after use).
  std::string toString() const { return std::string(data_.data(), data_.size()); }
  explicit operator std::string() const { return toString(); }

  const char* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  // Overwrites every byte of `s` (OPENSSL_cleanse) and empties it.
  void wipeString(std::string& s) const;

 private:
  std::vector<char, bk::CleansingAllocator<char>> data_;
};

namespace bk {
// Free form of SecString::wipeString.
void wipeString(std::string& s);
}  // namespace bk
