/*
 * Wraps the vault's key-version lookups, returning the version as a signed number, or -1 when the
 * lookup fails.
 */
#include "history/key_version.h"

#include "platform/security/vault.h"

namespace bk {

int64_t KeyVersionOfCipher(std::string_view cipher) {
  uint32_t version = 0;
  return VaultCipherKeyVersion(cipher.data(), cipher.size(), &version)
             ? static_cast<int64_t>(version)
             : -1;
}

int64_t CurrentVaultKeyVersion() {
  uint32_t version = 0;
  return VaultCurrentKeyVersion(&version) ? static_cast<int64_t>(version) : -1;
}

}  // namespace bk
