// KeyringWatch: a change counter shared by every process that uses one
// keyring, so a process can tell without a system call that another one
// replaced the keyring file.
//
// The counter is a 64-bit integer in conf/kmc/keyring.gen (mode 0600),
// mapped shared into each process. Every writer of the keyring calls Bump
// after its rename; a reader compares Value() with the value it saw when it
// loaded the keyring. A keyring changed behind the library's back (edited or
// copied by hand) does not move the counter: readers also check the file
// itself now and then (see the vault). The file only ever grows; it must not
// be truncated while processes have it mapped.
//
// A KeyringWatch is used under its owner's lock (not thread-safe itself);
// Value() reads the shared word atomically. Failures are not fatal: an
// unattached watch makes its owner check the file on every call.
#pragma once

#include <cstdint>
#include <string>

namespace bk {

class KeyringWatch {
 public:
  // Increments the counter of the keyring under `root`, creating the
  // counter file when missing. False when it cannot be mapped.
  static bool Bump(const std::string& root);

  KeyringWatch() = default;
  ~KeyringWatch() { Detach(); }
  KeyringWatch(const KeyringWatch&) = delete;
  KeyringWatch& operator=(const KeyringWatch&) = delete;

  // Maps the counter of the keyring under `root`; false when it cannot.
  bool Attach(const std::string& root);
  void Detach();
  bool attached() const { return word_ != nullptr; }
  // The counter's current value; 0 when not attached.
  uint64_t Value() const;

 private:
  uint64_t* word_ = nullptr;
};

}  // namespace bk
