/*
 * Creates a self-signed ECDSA P-256 cluster CA and issues node certificates signed by it, writing
 * keys and certificates as PEM files. Both entry points follow the same path: generate a key with
 * NewKey, build an unsigned certificate with NewCert, add extensions through AddExtension against
 * the issuer, sign with SHA-256, then write the results. Private keys pass through KeyPem and
 * temporary strings that are wiped after use. Every OpenSSL failure is turned into a Status
 * through OpenSslError, which also empties the error queue.
 */
#include "platform/security/cluster_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs/atomic_file.h"
#include "platform/security/sec_string.h"

namespace bk {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Cert = std::unique_ptr<X509, Free>;
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Bio = std::unique_ptr<BIO, Free>;

constexpr int64_t kDay = 24 * 3600;

// The OpenSSL failure of the last call, as text, leaving the queue empty.
std::string OpenSslError(const std::string& what) {
  // ERR_get_error takes the earliest queued code. The clear drops any others, so they cannot
  // surface in a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

// mkdir -p with mode 0700 for the directories it creates.
Status MakeDirectories(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts after `pos`, so a leading '/' is never a split point. For "/a/b" the
    // prefixes are "/a" and then "/a/b", because substr with npos takes the rest of the string.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    // EEXIST is tolerated for components that are already there. The stat below catches a final
    // component that exists but is not a directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::IoError("cannot create directory " + path + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::InvalidArgument(dir + " is not a directory");
  }
  return Status::Ok();
}

Key NewKey() {
  // The curve is chosen on the keygen context, so EVP_PKEY_keygen yields a P-256 key without a
  // separate parameter step.
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Key(key);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is recorded so that "hash" and "keyid:always" can derive key
  // identifiers. For the self-signed CA, the certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `commonName`, valid over the window, with a
// random serial; not yet signed and without extensions.
Cert NewCert(EVP_PKEY* key, const std::string& commonName, int64_t notBeforeS, int64_t notAfterS) {
  Cert cert(X509_new());
  // Version value 2 denotes X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
  // Clearing the top bit keeps the DER integer positive without a leading zero byte.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!ok) return nullptr;
  // Both bounds are offsets in seconds from the current time, so a negative notBeforeS lies in the
  // past.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBeforeS)) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfterS))) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("bkcore cluster"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  return cert;
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::string();
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The key as PEM, into a SecString (the memory BIO is wiped before release).
bool KeyPem(EVP_PKEY* key, SecString* out) {
  // The secure heap is preferred. A plain memory BIO is the fallback when it cannot be allocated.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio) bio.reset(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<size_t>(n));
  out->assign(text);
  // Both the temporary copy and the BIO buffer hold the clear key, so both are wiped once the
  // SecString has its copy.
  wipeString(text);
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return true;
}

Status WriteSecret(const std::string& path, const SecString& pem) {
  std::string text = pem.toString();
  Status written = WriteFileAtomically(path, text, ReplaceOptions{0600, false});
  wipeString(text);
  return written;
}

Status WritePublic(const std::string& path, X509* cert) {
  return WriteFileAtomically(path, CertPem(cert), ReplaceOptions{0600, false});
}

Cert ReadCert(const std::string& path, Status* cause) {
  std::string pem;
  if (*cause = ReadWholeFile(path, &pem); !cause->ok()) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) *cause = Status::Corruption(OpenSslError(path + " holds no PEM certificate"));
  return cert;
}

// Returning 0 makes reading an encrypted key fail instead of falling back to OpenSSL's interactive
// passphrase prompt.
int NoPassphrase(char*, int, int, void*) { return 0; }

Key ReadKey(const std::string& path, Status* cause) {
  std::string pem;
  if (*cause = ReadWholeFile(path, &pem); !cause->ok()) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  wipeString(pem);
  if (!key) {
    *cause = Status::Corruption(OpenSslError(path + " holds no unencrypted PEM private key"));
  }
  return key;
}

}  // namespace

Status CreateClusterCa(const std::string& caDir, int days) {
  // The stat gives a clear early refusal. The exclusive write below is what settles a race between
  // two creators.
  if (days < 1) return Status::InvalidArgument("a CA must be valid for at least one day");
  BK_RETURN_IF_ERROR(MakeDirectories(caDir));
  const std::string keyPath = caDir + "/ca.key";
  struct stat st;
  if (::stat(keyPath.c_str(), &st) == 0) {
    return Status::AlreadyExists(keyPath + " exists already: not replacing the cluster CA");
  }
  Key key = NewKey();
  if (!key) return Status::Internal(OpenSslError("cannot generate the CA key"));
  // The window opens 300 seconds before creation and spans `days` days. Computing in int64_t keeps
  // a large `days` from overflowing int.
  Cert cert = NewCert(key.get(), "bkcore cluster CA", -300, int64_t{days} * kDay);
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Status::Internal(OpenSslError("cannot make the CA certificate"));
  }
  SecString keyPem;
  if (!KeyPem(key.get(), &keyPem)) {
    return Status::Internal(OpenSslError("cannot encode the CA key"));
  }
  // The key first, exclusively: two concurrent inits cannot both win.
  std::string text = keyPem.toString();
  const Status written = WriteFileAtomically(keyPath, text, ReplaceOptions{0600, true});
  wipeString(text);
  BK_RETURN_IF_ERROR(written);
  return WritePublic(caDir + "/ca.crt", cert.get());
}

Status IssueNodeCertificate(const std::string& caDir, const std::string& ip,
                            const std::string& outDir, int64_t notBeforeS, int64_t notAfterS) {
  unsigned char buf[sizeof(struct in6_addr)];
  // The buffer is sized for an IPv6 address, so it also fits IPv4, which is tried first.
  if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
    return Status::InvalidArgument("not an IP address: " + ip);
  }
  if (notAfterS <= notBeforeS) {
    return Status::InvalidArgument("the certificate would never be valid");
  }
  Status cause;
  Cert ca = ReadCert(caDir + "/ca.crt", &cause);
  if (!ca) return cause;
  Key caKey = ReadKey(caDir + "/ca.key", &cause);
  if (!caKey) return cause;
  // A mismatch leaves entries on the OpenSSL error queue. They are cleared because this Status is
  // built without OpenSslError.
  if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
    ERR_clear_error();
    return Status::Corruption(caDir + "/ca.key does not belong to " + caDir + "/ca.crt");
  }
  BK_RETURN_IF_ERROR(MakeDirectories(outDir));
  Key key = NewKey();
  if (!key) return Status::Internal(OpenSslError("cannot generate the node key"));
  const std::string san = "IP:" + ip;
  Cert cert = NewCert(key.get(), ip, notBeforeS, notAfterS);
  // Passing the CA as issuer makes the authority key identifier copy the CA's subject key
  // identifier.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), ca.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    return Status::Internal(OpenSslError("cannot make the node certificate"));
  }
  SecString keyPem;
  if (!KeyPem(key.get(), &keyPem)) {
    return Status::Internal(OpenSslError("cannot encode the node key"));
  }
  // Unlike the CA key, node files are written non-exclusively and replace earlier ones. The CA
  // certificate is copied beside them last.
  BK_RETURN_IF_ERROR(WriteSecret(outDir + "/node.key", keyPem));
  BK_RETURN_IF_ERROR(WritePublic(outDir + "/node.crt", cert.get()));
  return WritePublic(outDir + "/ca.crt", ca.get());
}

}  // namespace bk
