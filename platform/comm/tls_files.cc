#include "platform/comm/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/log/current_file_path.h"

namespace bk {
namespace {

constexpr std::streamoff kMaxPemBytes = 1 << 20;

// Reads the whole of `path` into `out` in one piece (sized up front, so no
// partial copy of a key is left behind by a reallocation).
bool ReadPem(const std::string& what, const std::string& path, std::string* out,
             std::string* error) {
  if (path.empty()) {
    *error = "no " + what + " file configured";
    return false;
  }
  // Only a regular file: a FIFO would block the open (and the process with
  // it), a directory or device is no certificate.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = what + " file " + path + " is not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open " + what + " file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::streamoff size = in.tellg();
  if (size < 0) {
    *error = "cannot read " + what + " file " + path;
    return false;
  }
  if (size == 0) {
    *error = what + " file " + path + " is empty";
    return false;
  }
  if (size > kMaxPemBytes) {
    *error = what + " file " + path + " is larger than 1 MiB";
    return false;
  }
  out->assign(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(&(*out)[0], size)) {
    wipeString(*out);
    *error = "cannot read " + what + " file " + path;
    return false;
  }
  return true;
}

// Never ask for a pass phrase: keys must be unencrypted files.
int NoPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(
      PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
}

// Checks that the files hold what they should: certificates, and a private
// key that belongs to the certificate (found now rather than as a failed
// handshake later).
bool Validate(const TlsFiles& files, const TlsMaterial& m, std::string* error) {
  if (!ParseCert(m.caCert)) {
    *error = "CA certificate file " + files.caCertFile + " holds no PEM certificate";
    return false;
  }
  auto cert = ParseCert(m.cert);
  if (!cert) {
    *error = "certificate file " + files.certFile + " holds no PEM certificate";
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(m.key.data(), static_cast<int>(m.key.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    *error = "private key file " + files.keyFile + " holds no unencrypted PEM private key";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *error =
        "private key file " + files.keyFile + " does not belong to certificate " + files.certFile;
    return false;
  }
  return true;
}

}  // namespace

TlsFiles TlsFiles::InDirectory(const std::string& dir) {
  TlsFiles files;
  files.caCertFile = dir + "/ca.crt";
  files.certFile = dir + "/node.crt";
  files.keyFile = dir + "/node.key";
  return files;
}

TlsFiles TlsFiles::Default() {
  return InDirectory(ResolveInstallationRoot("CommunicationLayer", 0) + "/conf/cert");
}

bool LoadTlsMaterial(const TlsFiles& files, TlsMaterial* material, std::string* error) {
  TlsMaterial loaded;
  if (!ReadPem("CA certificate", files.caCertFile, &loaded.caCert, error)) return false;
  if (!ReadPem("certificate", files.certFile, &loaded.cert, error)) return false;
  std::string key;
  if (!ReadPem("private key", files.keyFile, &key, error)) return false;
  loaded.key.assign(key);
  wipeString(key);
  bool valid = Validate(files, loaded, error);
  ERR_clear_error();  // leave no failure behind for the next OpenSSL user
  if (!valid) return false;
  *material = std::move(loaded);
  return true;
}

}  // namespace bk
