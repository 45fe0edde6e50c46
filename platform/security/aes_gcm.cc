/*
 * Seal writes a fresh random nonce straight into the output, encrypts the plaintext after it and
 * appends the tag. Open splits a blob into nonce, body and tag, decrypts, then sets the expected
 * tag so that the final step checks it. Both use one cipher object fetched once and one context
 * per thread, re-initialised with key and nonce on each call. On any failure the context is reset
 * and the caller's output is left as it was; a result is swapped in only after every step has
 * succeeded.
 */
#include "platform/security/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace bk {
namespace {

// The cipher is fetched once: an implicit fetch on every call costs a
// provider lookup.
const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // If the provider fetch fails, the built-in cipher object is used instead.
    return fetched ? static_cast<const EVP_CIPHER*>(fetched) : EVP_aes_256_gcm();
  }();
  return cipher;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread, re-initialised with key and nonce on each use.
EVP_CIPHER_CTX* ThreadContext() {
  // The thread_local unique_ptr frees the context when the thread exits; it is null if allocation
  // failed, which both callers check.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// OpenSSL takes lengths as int, so anything above INT_MAX is refused before any cast.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

bool RandomBytes(unsigned char* p, size_t n) {
  return FitsInt(n) && RAND_bytes(p, static_cast<int>(n)) == 1;
}

bool AesGcmSeal(const unsigned char* key, const std::string& aad, const unsigned char* plain,
                size_t size, std::vector<unsigned char>* sealed) {
  EVP_CIPHER_CTX* ctx = ThreadContext();
  if (!ctx || !FitsInt(size) || !FitsInt(aad.size())) return false;
  // For example, 100 bytes of plaintext give 12 + 100 + 16 = 128 bytes.
  std::vector<unsigned char> out(kGcmNonceSize + size + kGcmTagSize);
  unsigned char* nonce = out.data();
  unsigned char* body = nonce + kGcmNonceSize;
  if (!RandomBytes(nonce, kGcmNonceSize)) return false;
  int len = 0;
  // An update with a null output feeds the aad into authentication only. Empty aad and empty
  // plaintext skip their updates. In GCM, Final writes no bytes, so the tag is placed at body +
  // size.
  bool ok = EVP_EncryptInit_ex2(ctx, Cipher(), key, nonce, nullptr) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len,
                                              reinterpret_cast<const unsigned char*>(aad.data()),
                                              static_cast<int>(aad.size())) == 1) &&
            (size == 0 || EVP_EncryptUpdate(ctx, body, &len, plain, static_cast<int>(size)) == 1) &&
            EVP_EncryptFinal_ex(ctx, body + size, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                                body + size) == 1;
  if (!ok) {
    // Resetting clears key and state from the shared per-thread context; `out` is dropped, so
    // `sealed` keeps its old contents.
    EVP_CIPHER_CTX_reset(ctx);
    return false;
  }
  sealed->swap(out);
  return true;
}

bool AesGcmOpen(const unsigned char* key, const std::string& aad, const unsigned char* sealed,
                size_t size, SecureBytes* plain) {
  // At least 28 bytes are needed; a blob of exactly 28 opens to an empty plaintext.
  if (size < kGcmNonceSize + kGcmTagSize || !FitsInt(size) || !FitsInt(aad.size())) return false;
  EVP_CIPHER_CTX* ctx = ThreadContext();
  if (!ctx) return false;
  const unsigned char* nonce = sealed;
  const unsigned char* body = sealed + kGcmNonceSize;
  size_t bodySize = size - kGcmNonceSize - kGcmTagSize;
  unsigned char tag[kGcmTagSize];
  // The tag is copied because the ctrl call takes a non-const pointer while `sealed` is const.
  std::copy(body + bodySize, body + bodySize + kGcmTagSize, tag);
  SecureBytes out(bodySize);
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex2(ctx, Cipher(), key, nonce, nullptr) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) == 1) &&
      (bodySize == 0 ||
       EVP_DecryptUpdate(ctx, out.data(), &len, body, static_cast<int>(bodySize)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + bodySize, &len) == 1;
  if (!ok) {
    // The unauthenticated output is wiped by SecureBytes on release.
    EVP_CIPHER_CTX_reset(ctx);
    return false;
  }
  plain->swap(out);
  return true;
}

}  // namespace bk
