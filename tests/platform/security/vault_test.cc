/*
 * Tests SecuritySS::VaultEncryptInfo and VaultDecryptInfo, in their std::string and SecString
 * forms, against a TempRoot keyring. A ciphertext has the form "v<version>.<base64url>" and names
 * the key that made it. Encryption uses the current version and decryption looks up the named key.
 * The process must notice a rotation made here, one made by another process, and one it learns of
 * only through a ciphertext's version. Failures return a nonzero code, leave the output untouched
 * and keep plain text out of the log. A retired key's ciphertexts stop decrypting while the others
 * still work.
 */
#include "platform/security/vault.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "platform/config/config_writer.h"
#include "platform/keymgmt/key_manager.h"
#include "tests/platform/security/temp_root.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::TempRoot;

// Records a failure on a nonzero code but still returns whatever cipher holds.
std::string Encrypt(const std::string& plain) {
  std::string cipher;
  EXPECT_EQ(0, SecuritySS::VaultEncryptInfo(plain, cipher));
  return cipher;
}

// Passes back the raw code so callers can expect a specific failure.
std::string Decrypt(const std::string& cipher, int* rc) {
  std::string plain;
  *rc = SecuritySS::VaultDecryptInfo(cipher, plain);
  return plain;
}

void ClearFlag() {
  ASSERT_EQ(0, ConfigWriter::writeConfig({ConfigWriteValue(
                   "General", "ReAdminNodeEncrypt", uint64_t{0}, CONFIG_ITEM_VALUE_NUMBER)}));
}

// Returns the new version, or 0 after recording a failure, so a caller comparing with 2 fails
// visibly.
uint32_t RotateKey() {
  const bk::StatusOr<uint32_t> version = bk::KeyManager::Rotate();
  EXPECT_TRUE(version.ok()) << version.status().ToString();
  return version.ok() ? *version : 0;
}

// "v" + version (no leading zero) + "." + base64url characters.
bool InVaultForm(const std::string& text) {
  // Checks the header before the loops. A size of at least 4 matches the smallest form "v1.x".
  // Limiting text[1] to '1'..'9' rejects "v.", "v0" and leading zeros. The dot must be followed by
  // at least one character. For example "v12.ab-_" passes and "v01.ab" fails at text[1].
  size_t dot = text.find('.');
  if (text.size() < 4 || text[0] != 'v' || text[1] < '1' || text[1] > '9' ||
      dot == std::string::npos || dot + 1 == text.size()) {
    return false;
  }
  for (size_t i = 1; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  for (size_t i = dot + 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The explicit length 12 keeps the embedded NUL and the bytes after it; without it the literal
// would end at the NUL.
const std::string kBinary("a\0b\nc\r\n:;= \xff", 12);

TEST(VaultTest, RoundTripsInBothForms) {
  TempRoot root;
  for (const std::string& plain :
       {std::string(), std::string("p"), std::string(64, 'x'), kBinary, std::string(100000, 'z')}) {
    std::string cipher = Encrypt(plain);
    int rc = -1;
    EXPECT_EQ(plain, Decrypt(cipher, &rc));
    EXPECT_EQ(0, rc);

    SecString securePlain(plain), secureCipher, back;
    ASSERT_EQ(0, SecuritySS::VaultEncryptInfo(securePlain, secureCipher));
    ASSERT_EQ(0, SecuritySS::VaultDecryptInfo(secureCipher, back));
    EXPECT_EQ(plain, back.toString());
    // The two forms speak the same format.
    ASSERT_EQ(0, SecuritySS::VaultDecryptInfo(SecString(cipher), back));
    EXPECT_EQ(plain, back.toString());
  }
}

TEST(VaultTest, CiphertextNamesItsKeyAndAvoidsSeparators) {
  TempRoot root;
  std::string a = Encrypt(kBinary), b = Encrypt(kBinary);
  // The same plain text encrypted twice must give different ciphertexts.
  EXPECT_NE(a, b) << "every encryption takes a fresh nonce";
  for (const std::string& cipher : {a, b, Encrypt(""), Encrypt(std::string(1000, '\n'))}) {
    EXPECT_TRUE(InVaultForm(cipher)) << cipher;
    // No separator or whitespace may appear, so a ciphertext can be placed between ':' or ';'
    // separators or in a configuration line without being split.
    EXPECT_EQ(std::string::npos, cipher.find_first_of(":; \t\r\n=")) << cipher;
    uint32_t version = 0;
    // Without a rotation, every ciphertext names key 1.
    EXPECT_TRUE(bk::VaultCipherKeyVersion(cipher, &version));
    EXPECT_EQ(1u, version);
  }
}

TEST(VaultTest, OlderKeyStillDecryptsAfterRotationUntilRetired) {
  TempRoot root;
  const std::string old = Encrypt("secret-1");
  // Init made version 1, so the first rotation gives 2.
  EXPECT_EQ(2u, RotateKey());
  const std::string fresh = Encrypt("secret-2");
  EXPECT_EQ(0u, fresh.rfind("v2.", 0)) << "new encryption uses the new key";
  uint32_t current = 0;
  EXPECT_TRUE(bk::VaultCurrentKeyVersion(&current));
  EXPECT_EQ(2u, current);
  int rc = -1;
  EXPECT_EQ("secret-1", Decrypt(old, &rc));
  EXPECT_EQ(0, rc);

  // Retire refuses while the rotation flag is set, so the flag is cleared first. Retire(2) then
  // removes only version 1.
  ClearFlag();
  const bk::StatusOr<std::vector<uint32_t>> removed = bk::KeyManager::Retire(2);
  ASSERT_TRUE(removed.ok()) << removed.status().ToString();
  EXPECT_EQ(std::vector<uint32_t>{1}, *removed);
  std::string out = "untouched";
  // With version 1 gone, its ciphertext gives kVaultUnknownKey and the output keeps its earlier
  // value.
  EXPECT_EQ(bk::kVaultUnknownKey, SecuritySS::VaultDecryptInfo(old, out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ("secret-2", Decrypt(fresh, &rc));
}

TEST(VaultTest, RotationByAnotherProcessIsSeen) {
  TempRoot root;
  // This first encryption loads the keyring into the process's cache at version 1.
  EXPECT_EQ(0u, Encrypt("warm the cache").rfind("v1.", 0));
  pid_t child = fork();
  if (child == 0) {
    const bk::StatusOr<uint32_t> version = bk::KeyManager::Rotate();
    _exit(version.ok() && *version == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // After the child's rotation, the parent must encrypt under version 2 without being told to
  // reload.
  EXPECT_EQ(0u, Encrypt("after").rfind("v2.", 0));
}

TEST(VaultTest, CiphertextUnderAKeyTheCacheMissesMakesItLookAgain) {
  TempRoot root;
  EXPECT_EQ(0u, Encrypt("warm the cache").rfind("v1.", 0));
  // The shared change counter is gone, as after a keyring edited by hand:
  // only the ciphertext's own version tells this process there is more.
  ASSERT_EQ(0, ::unlink(root.Path("conf/kmc/keyring.gen").c_str()));
  pid_t child = fork();
  if (child == 0) {
    std::string cipher;
    bool ok = bk::KeyManager::Rotate().ok() &&
              SecuritySS::VaultEncryptInfo(std::string("made by the child"), cipher) == 0;
    // The ciphertext goes to the parent through a file because the forked child has its own
    // memory.
    bk::test::WriteFile(root.Path("cipher"), cipher);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string cipher = bk::test::ReadFile(root.Path("cipher"));
  ASSERT_EQ(0u, cipher.rfind("v2.", 0));
  int rc = -1;
  EXPECT_EQ("made by the child", Decrypt(cipher, &rc));
  EXPECT_EQ(0, rc);
  // After reloading for decryption, encryption also uses version 2.
  EXPECT_EQ(0u, Encrypt("now").rfind("v2.", 0));
}

TEST(VaultTest, AcceptsOneFinalLineFeedOrCrLf) {
  TempRoot root;
  const std::string cipher = Encrypt("pw");
  // Exactly one trailing "\n" or "\r\n" is accepted, as left by a line read from a file. Two line
  // feeds or a trailing blank are refused below.
  for (const char* suffix : {"\n", "\r\n"}) {
    int rc = -1;
    EXPECT_EQ("pw", Decrypt(cipher + suffix, &rc));
    EXPECT_EQ(0, rc);
    SecString back;
    EXPECT_EQ(0, SecuritySS::VaultDecryptInfo(SecString(cipher + suffix), back));
    EXPECT_EQ("pw", back.toString());
  }
}

TEST(VaultTest, BadCiphertextsFailAndLeaveOutputUntouched) {
  TempRoot root;
  const std::string good = Encrypt("the plain text");
  // body is the part after "v1.". It is reused under other headers, so in those cases only the
  // header changes.
  const std::string body = good.substr(3);  // after "v1."
  std::string flipped = good;
  // Index 10 lies inside the base64 body. Switching between 'A' and 'B' always changes the
  // character and keeps it valid base64url, so this case fails authentication, not parsing.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string lastFlipped = good;  // the tag's last character
  lastFlipped.back() = lastFlipped.back() == 'A' ? 'Q' : 'A';
  // Because key 2 exists, "v2." plus body is tried under a real key and fails authentication
  // instead of giving an unknown key. "v9." parses but finds no key, while the huge version is
  // refused as malformed.
  RotateKey();  // key 2 exists, so a relabelled ciphertext meets a real key
  struct Case {
    const char* name;
    std::string cipher;
    int rc;
  } cases[] = {
      {"empty", "", bk::kVaultMalformedCipher},
      {"only LF", "\n", bk::kVaultMalformedCipher},
      {"header only", "v1.", bk::kVaultMalformedCipher},
      {"no version", "v." + body, bk::kVaultMalformedCipher},
      {"leading zero", "v01." + body, bk::kVaultMalformedCipher},
      {"no prefix", body, bk::kVaultMalformedCipher},
      {"not base64", "v1." + body.substr(0, 10) + "!" + body.substr(11), bk::kVaultMalformedCipher},
      {"standard base64 padding", good + "==", bk::kVaultMalformedCipher},
      {"two line feeds", good + "\n\n", bk::kVaultMalformedCipher},
      {"trailing blank", good + " ", bk::kVaultMalformedCipher},
      {"too short", "v1." + body.substr(0, 30), bk::kVaultMalformedCipher},
      {"tampered", flipped, bk::kVaultAuthenticationFailed},
      {"tampered tag", lastFlipped, bk::kVaultAuthenticationFailed},
      {"truncated", good.substr(0, good.size() - 4), bk::kVaultAuthenticationFailed},
      {"relabelled to another key", "v2." + body, bk::kVaultAuthenticationFailed},
      {"unknown version", "v9." + body, bk::kVaultUnknownKey},
      {"huge version", "v99999999999." + body, bk::kVaultMalformedCipher},
  };
  // Every bad input is tried in both forms. Each must return the same code and leave the output as
  // it was.
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(c.rc, SecuritySS::VaultDecryptInfo(c.cipher, out)) << c.name;
    EXPECT_EQ("untouched", out) << c.name;
    SecString secureOut("untouched");
    EXPECT_EQ(c.rc, SecuritySS::VaultDecryptInfo(SecString(c.cipher), secureOut)) << c.name;
    EXPECT_EQ("untouched", secureOut.toString()) << c.name;
  }
}

TEST(VaultTest, MissingKeyringFailsBothWaysWithOutputUntouched) {
  // Without Init there is no keyring, so even encryption fails with kVaultKeyringUnavailable.
  TempRoot root(/*init=*/false);
  std::string out = "untouched";
  EXPECT_EQ(bk::kVaultKeyringUnavailable, SecuritySS::VaultEncryptInfo("x", out));
  EXPECT_EQ("untouched", out);
  SecString secureOut("untouched");
  EXPECT_EQ(bk::kVaultKeyringUnavailable, SecuritySS::VaultEncryptInfo(SecString("x"), secureOut));
  EXPECT_EQ("untouched", secureOut.toString());
}

TEST(VaultTest, PlainTextNeverReachesTheLog) {
  const std::string marker = "PLAIN-MARKER-7f3a";
  // Capture begins before both roots, so the logs from both blocks are collected.
  bk::test::LogCapture capture(0);
  {
    TempRoot root;
    std::string cipher = Encrypt(marker);
    int rc = -1;
    Decrypt(cipher, &rc);
    std::string tampered = cipher;
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    Decrypt(tampered, &rc);
    EXPECT_NE(0, rc);
    // The marker passed as a ciphertext fails to parse, and the log of that failure must not
    // repeat the input.
    Decrypt(marker, &rc);  // plain text handed to decryption by mistake
    EXPECT_NE(0, rc);
  }
  {
    TempRoot empty(/*init=*/false);  // no keyring at all
    std::string out;
    EXPECT_NE(0, SecuritySS::VaultEncryptInfo(marker, out));
  }
  EXPECT_FALSE(capture.Records().empty()) << "failures are logged";
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(std::string::npos, r.message.find(marker)) << r.message;
    // The marker's tail is searched as well, so a partly quoted marker also counts as appearing in
    // the log.
    EXPECT_EQ(std::string::npos, r.message.find("7f3a")) << r.message;
  }
}

TEST(VaultTest, ConcurrentUseDuringRotation) {
  TempRoot root;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Four threads each make 200 round trips while the main thread rotates five times. A thread
    // may encrypt under one version and decrypt after a rotation, which still works because older
    // keys stay in the keyring.
    workers.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "thread " + std::to_string(t) + " item " + std::to_string(i);
        std::string cipher, back;
        if (SecuritySS::VaultEncryptInfo(plain, cipher) != 0 ||
            SecuritySS::VaultDecryptInfo(cipher, back) != 0 || back != plain) {
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) RotateKey();
  for (auto& w : workers) w.join();
  EXPECT_EQ(0, failures.load());
  // Five rotations after Init's version 1 leave version 6 current.
  EXPECT_EQ(0u, Encrypt("last").rfind("v6.", 0));
}

}  // namespace
