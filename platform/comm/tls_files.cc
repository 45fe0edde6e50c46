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

// The code of a failed open of a file that should be there.
Status OpenFailure(int err, std::string message) {
  if (err == ENOENT || err == ENOTDIR) return Status::NotFound(std::move(message));
  if (err == EACCES || err == EPERM) return Status::PermissionDenied(std::move(message));
  return Status::IoError(std::move(message));
}

// Reads the whole of `path` into `out` in one piece (sized up front, so no
// partial copy of a key is left behind by a reallocation).
Status ReadPem(const std::string& what, const std::string& path, std::string* out) {
  if (path.empty()) return Status::InvalidArgument("no " + what + " file configured");
  // Only a regular file: a FIFO would block the open (and the process with
  // it), a directory or device is no certificate.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Status::InvalidArgument(what + " file " + path + " is not a regular file");
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    const int err = errno;
    return OpenFailure(err, "cannot open " + what + " file " + path + ": " + std::strerror(err));
  }
  std::streamoff size = in.tellg();
  if (size < 0) return Status::IoError("cannot read " + what + " file " + path);
  if (size == 0) return Status::Corruption(what + " file " + path + " is empty");
  if (size > kMaxPemBytes) {
    return Status::Corruption(what + " file " + path + " is larger than 1 MiB");
  }
  out->assign(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(&(*out)[0], size)) {
    wipeString(*out);
    return Status::IoError("cannot read " + what + " file " + path);
  }
  return Status::Ok();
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
Status Validate(const TlsFiles& files, const TlsMaterial& m) {
  if (!ParseCert(m.caCert)) {
    return Status::Corruption("CA certificate file " + files.caCertFile +
                              " holds no PEM certificate");
  }
  auto cert = ParseCert(m.cert);
  if (!cert) {
    return Status::Corruption("certificate file " + files.certFile + " holds no PEM certificate");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(m.key.data(), static_cast<int>(m.key.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    return Status::Corruption("private key file " + files.keyFile +
                              " holds no unencrypted PEM private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Status::Corruption("private key file " + files.keyFile +
                              " does not belong to certificate " + files.certFile);
  }
  return Status::Ok();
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

Status LoadTlsMaterial(const TlsFiles& files, TlsMaterial* material) {
  TlsMaterial loaded;
  BK_RETURN_IF_ERROR(ReadPem("CA certificate", files.caCertFile, &loaded.caCert));
  BK_RETURN_IF_ERROR(ReadPem("certificate", files.certFile, &loaded.cert));
  std::string key;
  BK_RETURN_IF_ERROR(ReadPem("private key", files.keyFile, &key));
  loaded.key.assign(key);
  wipeString(key);
  Status valid = Validate(files, loaded);
  ERR_clear_error();  // leave no failure behind for the next OpenSSL user
  if (!valid.ok()) return valid;
  *material = std::move(loaded);
  return Status::Ok();
}

}  // namespace bk
