/*
 * Keeps a 64-bit change counter in a file beside the keyring, mapped shared into each process.
 * Bump maps, increments and unmaps at once; Attach keeps the mapping in word_ until Detach, so
 * Value sees every other process's bumps.
 */
#include "platform/security/keyring_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bk {
namespace {

// Maps the counter word of `root`'s keyring, creating or growing the file
// to hold it. Null on failure.
uint64_t* MapCounter(const std::string& root) {
  const std::string path = root + "/conf/kmc/keyring.gen";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  void* p = MAP_FAILED;
  // A regular file of eight bytes or more is mapped as it is; a shorter one is first grown to
  // eight bytes, and the new bytes read as zero.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) ||
       ::ftruncate(fd, sizeof(uint64_t)) == 0)) {
    p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

}  // namespace

bool KeyringWatch::Bump(const std::string& root) {
  uint64_t* word = MapCounter(root);
  if (!word) return false;
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  ::munmap(word, sizeof(uint64_t));
  return true;
}

bool KeyringWatch::Attach(const std::string& root) {
  Detach();
  word_ = MapCounter(root);
  return word_ != nullptr;
}

void KeyringWatch::Detach() {
  if (word_) ::munmap(word_, sizeof(uint64_t));
  word_ = nullptr;
}

uint64_t KeyringWatch::Value() const {
  return word_ ? __atomic_load_n(word_, __ATOMIC_ACQUIRE) : 0;
}

}  // namespace bk
