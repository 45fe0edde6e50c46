// Keyring: the installation's numbered AES-256 keys, one of them current,
// kept in conf/kmc/keyring, each wrapped (AES-256-GCM) under the root key of
// conf/kmc/root.key.
//
// Both files are mode 0600 and replaced atomically; the root key is written
// once, when the keyring is created, and never rewritten. No key is built
// into the code: every key comes from OpenSSL's random generator. A Keyring
// object owns clear copies of the keys (wiped when it is destroyed); it is
// not thread-safe, but a const Keyring may be shared between threads. Errors
// come back as a bk::Status whose message is for a person (paths and causes,
// never key material): not-found (a file is missing), already-exists,
// corruption (a file cannot be read as a keyring, or the root key does not
// open its keys), failed-precondition (nothing loaded, no version left, the
// current key), internal (OpenSSL failed), or the file system's own cause. On
// a failed Load or Save nothing is written and the object is left as it was.
//
// Serialising writers across processes is the caller's affair: hold
// LockPath() with flock(LOCK_EX) across Load / change / Save (KeyManager
// does).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/secure_bytes.h"
#include "platform/status/status.h"

namespace bk {

struct KeyringKey {
  uint32_t version = 0;
  int64_t created = 0;  // seconds since the epoch
  SecureBytes key;      // the clear key, kAesKeySize bytes
  std::string wrapped;  // the sealed key as stored in the file
};

struct KeyInfo {
  uint32_t version;
  int64_t created;
  bool current;
};

class Keyring {
 public:
  static std::string RootKeyPath(const std::string& root);
  static std::string KeyringPath(const std::string& root);
  static std::string LockPath(const std::string& root);

  // Creates conf/kmc/root.key and conf/kmc/keyring holding key 1 (current)
  // under `root`; conf/kmc must exist. Refuses when either file exists.
  static Status Create(const std::string& root);

  Keyring() = default;
  Keyring(Keyring&&) = default;
  Keyring& operator=(Keyring&&) = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Reads the root key and the keyring of `root` and unwraps every key. A
  // missing or malformed file, or a root key that does not open the keys,
  // is an error.
  Status Load(const std::string& root);
  // Replaces the keyring file of the root it was loaded from.
  Status Save() const;

  // Adds a fresh random key with the next version and makes it current;
  // gives that version.
  StatusOr<uint32_t> AddKey();
  // Removes the keys whose version is below `below` and gives their versions.
  // Refuses (nothing removed) when that would remove the current key.
  StatusOr<std::vector<uint32_t>> RetireBelow(uint32_t below);

  uint32_t current() const { return current_; }
  const KeyringKey* Find(uint32_t version) const;
  const KeyringKey* Current() const { return Find(current_); }
  std::vector<KeyInfo> List() const;

 private:
  static std::string Serialize(const std::vector<KeyringKey>& keys, uint32_t current);
  static Status Wrap(const SecureBytes& rootKey, KeyringKey* key);

  std::string root_;
  SecureBytes rootKey_;
  std::vector<KeyringKey> keys_;  // ascending versions
  uint32_t current_ = 0;
};

// A number that changes whenever a Keyring of this process saves or creates
// a keyring file, so caches can tell an in-process change apart for sure.
uint64_t KeyringSaveGeneration();

}  // namespace bk
