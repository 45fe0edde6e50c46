// Vault cost next to bare OpenSSL in the same run: VaultEncryptInfo +
// VaultDecryptInfo of a 64-byte secret (keyring cache check, base64url text,
// version header) vs the EVP AES-256-GCM calls a careful caller makes for
// the same work (RAND_bytes nonce, encrypt with tag, decrypt and verify).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/keymgmt/key_manager.h"
#include "platform/security/vault.h"

namespace {

const std::string kSecret(64, 's');

// An installation root for the run, removed at exit.
struct BenchRoot {
  BenchRoot() {
    char tmpl[] = "/tmp/bkcore-bench-vault-XXXXXX";
    base = ::mkdtemp(tmpl);
    std::string dir = base + "/root";
    ::setenv("BKCORE_HOME", dir.c_str(), 1);
    std::string error;
    if (!bk::KeyManager::Init(dir, &error)) {
      std::fprintf(stderr, "cannot create a root: %s\n", error.c_str());
      std::abort();
    }
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  std::string base;
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

void BM_VaultRoundTrip(benchmark::State& state) {
  Root();
  std::string cipher, plain;
  for (auto _ : state) {
    if (SecuritySS::VaultEncryptInfo(kSecret, cipher) != 0 ||
        SecuritySS::VaultDecryptInfo(cipher, plain) != 0) {
      state.SkipWithError("vault failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_VaultRoundTrip);

void BM_VaultRoundTrip_Baseline(benchmark::State& state) {
  unsigned char key[32];
  RAND_bytes(key, sizeof(key));
  const auto* in = reinterpret_cast<const unsigned char*>(kSecret.data());
  const int n = static_cast<int>(kSecret.size());
  unsigned char nonce[12], sealed[64], tag[16], opened[64];
  for (auto _ : state) {
    int len = 0;
    RAND_bytes(nonce, sizeof(nonce));
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(enc, sealed, &len, in, n);
    EVP_EncryptFinal_ex(enc, sealed + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(enc);

    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(dec, opened, &len, sealed, n);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, opened + len, &len) != 1) {
      state.SkipWithError("tag mismatch");
    }
    EVP_CIPHER_CTX_free(dec);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_VaultRoundTrip_Baseline);

}  // namespace

BENCHMARK_MAIN();
