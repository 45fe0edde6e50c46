/*
 * Reads a node's CA certificate, certificate and private key with OpenSSL and sorts what is wrong
 * with them into refusals and warnings. CheckTlsFiles first checks the key file's mode and reads
 * all three files. It then checks only the pairs that were read: certificate against key,
 * certificate against the CA's signature and issuer, each certificate's dates against `now`, and
 * the listen address against the certificate's IP names. OpenSSL's error queue is cleared after
 * failed calls so that an old error never becomes a later message's reason.
 */
#include "tools/bkctl/options/tls_checks.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "platform/status/status.h"
#include "tools/bkctl/options/install_root.h"

namespace bk {
namespace cli {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Thirty days in seconds (2,592,000), the warning window before notAfter.
constexpr std::time_t kExpirySoon = 30 * 24 * 3600;

std::string OpenSslReason() {
  // The oldest queued error is reported and the rest are cleared; an empty queue gives "not PEM".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not PEM";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

StatusOr<X509Ptr> ReadCertificate(const std::string& path) {
  X509Ptr cert(nullptr, &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  // A file that cannot be opened leaves cert null, so it takes the same Corruption path with
  // whatever reason OpenSSL queued.
  if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Status::Corruption("cannot read the certificate " + DisplayPath(path) + " (" +
                              OpenSslReason() + ")");
  }
  return cert;
}

StatusOr<KeyPtr> ReadKey(const std::string& path) {
  KeyPtr key(nullptr, &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  // An empty pass phrase: a node key is never encrypted, and no prompt may
  // block the tool.
  char none[] = "";
  if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, none));
  if (!key) {
    return Status::Corruption("cannot read the private key " + DisplayPath(path) + " (" +
                              OpenSslReason() + ")");
  }
  return key;
}

// "2027-01-31 12:00 UTC".
std::string DateText(const ASN1_TIME* time) {
  struct tm tm {};
  // ASN1_TIME_to_tm returns 1 on success; any other result gives a placeholder instead of an
  // unfilled date.
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

void CheckValidity(X509* cert, const std::string& name, std::time_t now,
                   std::vector<std::string>* warnings) {
  std::time_t at = now;
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  // X509_cmp_time is positive when the certificate's time lies after `at` and negative when
  // before; its 0 result for an unreadable time adds neither warning.
  if (X509_cmp_time(notBefore, &at) > 0) {
    warnings->push_back("the certificate " + name + " is not valid before " + DateText(notBefore) +
                        " (check this machine's clock); peers will refuse it until then");
  }
  if (X509_cmp_time(notAfter, &at) < 0) {
    warnings->push_back("the certificate " + name + " expired on " + DateText(notAfter) +
                        "; peers will refuse it (issue a new one with bkctl tls issue)");
    // An expired certificate is also inside the 30-day window, so returning here keeps it to one
    // warning.
    return;
  }
  std::time_t soon = now + kExpirySoon;
  if (X509_cmp_time(notAfter, &soon) < 0) {
    warnings->push_back("the certificate " + name + " expires on " + DateText(notAfter) +
                        ", within 30 days (issue a new one with bkctl tls issue)");
  }
}

bool IsWildcard(const std::string& ip) { return ip == "0.0.0.0" || ip == "::"; }

}  // namespace

TlsFileProblems CheckTlsFiles(const TlsFiles& files, const std::string& listenIp, std::time_t now) {
  TlsFileProblems problems;
  const std::string keyName = DisplayPath(files.keyFile);
  const std::string certName = DisplayPath(files.certFile);
  const std::string caName = DisplayPath(files.caCertFile);
  struct stat st;
  // Any group or other permission bit refuses the key: mode 0640 gives 0640 & 077 = 040, shown as
  // "mode 0640". A failed stat adds nothing here, because ReadKey then reports the file.
  if (::stat(files.keyFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problems.refusals.push_back("the private key " + keyName + " may be read by group or others " +
                                "(mode " + mode + "); chmod 600 it");
  }
  // All three files are read before anything is judged, so every unreadable file is named in a
  // single run.
  const StatusOr<X509Ptr> caRead = ReadCertificate(files.caCertFile);
  const StatusOr<X509Ptr> certRead = ReadCertificate(files.certFile);
  const StatusOr<KeyPtr> keyRead = ReadKey(files.keyFile);
  // Each file that cannot be read is one refusal; the checks below use the rest.
  for (const Status* read : {&caRead.status(), &certRead.status(), &keyRead.status()}) {
    if (!read->ok()) problems.refusals.push_back(read->message());
  }
  X509* ca = caRead.ok() ? caRead->get() : nullptr;
  X509* cert = certRead.ok() ? certRead->get() : nullptr;
  EVP_PKEY* key = keyRead.ok() ? keyRead->get() : nullptr;
  if (cert && key && X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    problems.refusals.push_back("the certificate " + certName + " does not match the private key " +
                                keyName);
  }
  if (ca && cert) {
    // Both the signature check against the CA's public key and X509_check_issued must pass. A CA
    // whose key cannot be taken is refused the same way.
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    if (caKey == nullptr || X509_verify(cert, caKey) != 1 ||
        X509_check_issued(ca, cert) != X509_V_OK) {
      ERR_clear_error();
      problems.refusals.push_back("the certificate " + certName + " is not signed by the CA " +
                                  caName + "; peers holding that CA will refuse it");
    }
  }
  if (ca) CheckValidity(ca, caName, now, &problems.warnings);
  if (cert) {
    CheckValidity(cert, certName, now, &problems.warnings);
    // An empty or wildcard address skips the check. X509_check_ip_asc returns 1 only when one of
    // the certificate's IP entries matches.
    if (!listenIp.empty() && !IsWildcard(listenIp) &&
        X509_check_ip_asc(cert, listenIp.c_str(), 0) != 1) {
      problems.warnings.push_back("the certificate " + certName + " does not name " + listenIp +
                                  " among its IP addresses; callers that check it will refuse " +
                                  "this agent (issue one with bkctl tls issue --node " + listenIp +
                                  ")");
    }
  }
  return problems;
}

}  // namespace cli
}  // namespace bk
