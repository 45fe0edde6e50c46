// Key versions of vault ciphertexts, as the history adapter and the status
// report need them: which key a stored ciphertext was made under, and which
// key the vault encrypts with now.
//
// Thin wrappers over the security library; stateless, any thread. Versions
// are positive; -1 means "none" (text that names no key version, or a keyring
// that cannot be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bk {

int64_t KeyVersionOfCipher(std::string_view cipher);
int64_t CurrentVaultKeyVersion();

}  // namespace bk
