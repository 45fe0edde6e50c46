// Vault ciphertext decoding on arbitrary text, under the fixed test keyring.
//
// Beyond not crashing: the string and SecString forms of VaultDecryptInfo
// agree on the result and the plain text, and leave the output untouched on
// failure; a text that decrypts names a key of the keyring
// (VaultCipherKeyVersion), and its plain text encrypts again, under the
// current key, to a text that decrypts to the same plain text. The base64url
// decoder accepts only canonical text: what it decodes encodes back to the
// same characters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/security/base64url.h"
#include "platform/security/sec_string.h"
#include "platform/security/secure_bytes.h"
#include "platform/security/vault.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/test_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    bk::fuzz::QuietLog();
    bk::fuzz::TestRoot();
    return true;
  }();
  (void)ready;
  const std::string cipher(reinterpret_cast<const char*>(data), size);

  bk::SecureBytes decoded;
  if (bk::Base64UrlDecode(cipher.data(), cipher.size(), &decoded)) {
    FUZZ_CHECK(bk::Base64UrlEncode(decoded.data(), decoded.size()) == cipher);
  }

  std::string plain = "untouched";
  const int rc = SecuritySS::VaultDecryptInfo(cipher, plain);
  SecString securePlain(std::string("untouched"));
  FUZZ_CHECK(SecuritySS::VaultDecryptInfo(SecString(cipher), securePlain) == rc);
  if (rc != 0) {
    FUZZ_CHECK(plain == "untouched");
    FUZZ_CHECK(static_cast<std::string>(securePlain) == "untouched");
    return 0;
  }
  FUZZ_CHECK(static_cast<std::string>(securePlain) == plain);

  uint32_t version = 0;
  FUZZ_CHECK(bk::VaultCipherKeyVersion(cipher, &version));
  FUZZ_CHECK(version == 1 || version == 2);

  std::string fresh;
  FUZZ_CHECK(SecuritySS::VaultEncryptInfo(plain, fresh) == 0);
  FUZZ_CHECK(bk::VaultCipherKeyVersion(fresh, &version) && version == 2);
  FUZZ_CHECK(fresh.find_first_of(":;= \n") == std::string::npos);
  std::string back;
  FUZZ_CHECK(SecuritySS::VaultDecryptInfo(fresh, back) == 0 && back == plain);
  return 0;
}
