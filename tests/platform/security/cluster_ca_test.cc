// The cluster CA: a node certificate it issues chains to the CA, names the
// node's IP, serves and calls, has its key beside it, and every file is
// private; an existing CA is never replaced; bad requests leave no files.
#include "platform/security/cluster_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/comm/tls_files.h"
#include "tests/platform/security/temp_root.h"

namespace bk {
namespace {

namespace fs = std::filesystem;

// Deleter that frees a Cert's X509 with X509_free when the Cert leaves scope.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Reads a PEM file and parses its first certificate. The result is empty when the file is missing
// or is not PEM, so callers check it before use. The memory BIO only borrows pem's bytes, so it is
// freed before pem goes out of scope.
Cert Load(const std::string& path) {
  std::string pem = test::ReadFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// X509_V_OK when `leaf` chains to `ca` now, else the verification error.
int Verify(X509* ca, X509* leaf) {
  // The store trusts only `ca`. Success means `leaf` was signed by that CA and is inside its
  // validity window at the current time.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // X509_verify_cert returns 1 on success. Otherwise the context holds the specific reason, such
  // as X509_V_ERR_CERT_HAS_EXPIRED, which the expiry test expects.
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return rc;
}

class ClusterCaTest : public ::testing::Test {
 protected:
  // root_ is built without Init, so only bin and conf exist. ca_ and node_ are paths under it that
  // are not yet created. root_ must be declared first because the other two read its directory.
  ClusterCaTest() : root_(false), ca_(root_.dir() + "/ca"), node_(root_.dir() + "/node") {}
  test::TempRoot root_;
  const std::string ca_;
  const std::string node_;
};

TEST_F(ClusterCaTest, IssuedCertificatesChainToTheCaAndNameTheNode) {
  const Status created = CreateClusterCa(ca_, 30);
  ASSERT_TRUE(created.ok()) << created.ToString();
  // The last two arguments are second offsets from now, as the expired case shows. Here the window
  // runs from a minute ago to a day ahead, so the leaf verifies at once.
  const Status issued = IssueNodeCertificate(ca_, "10.1.2.3", node_, -60, 86400);
  ASSERT_TRUE(issued.ok()) << issued.ToString();

  for (const std::string& f : {ca_ + "/ca.crt", ca_ + "/ca.key", node_ + "/ca.crt",
                               node_ + "/node.crt", node_ + "/node.key"}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // Only owner read and write are allowed. The mask drops the file-type bits, so for example
    // 0100600 compares as 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  Cert ca = Load(ca_ + "/ca.crt");
  Cert leaf = Load(node_ + "/node.crt");
  ASSERT_TRUE(ca && leaf);
  EXPECT_EQ(Verify(ca.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "10.1.2.3", 0), 1);
  // A neighbouring address must fail, so the certificate names exactly this IP and does not match
  // any address.
  EXPECT_NE(X509_check_ip_asc(leaf.get(), "10.1.2.4", 0), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_CLIENT);
  // X509_check_ca returns 0 for a certificate that is not a CA.
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);  // cannot sign others
  // The directory is what the layer and the agent load.
  TlsMaterial material;
  // Loading the node directory as TLS material shows that the issued files work together as one
  // set.
  const Status loaded = LoadTlsMaterial(TlsFiles::InDirectory(node_), &material);
  EXPECT_TRUE(loaded.ok()) << loaded.ToString();
}

TEST_F(ClusterCaTest, AnExpiredWindowGivesAnExpiredCertificate) {
  const Status created = CreateClusterCa(ca_, 30);
  ASSERT_TRUE(created.ok()) << created.ToString();
  // Both offsets lie in the past, from two days ago to one day ago, so verification now reports
  // expiry. "::1" also shows that an IPv6 address is accepted.
  const Status issued = IssueNodeCertificate(ca_, "::1", node_, -2 * 86400, -86400);
  ASSERT_TRUE(issued.ok()) << issued.ToString();
  EXPECT_EQ(Verify(Load(ca_ + "/ca.crt").get(), Load(node_ + "/node.crt").get()),
            X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(ClusterCaTest, RefusalsKeepWhatExistsAndWriteNothing) {
  Status status = CreateClusterCa(ca_, 30);
  ASSERT_TRUE(status.ok()) << status.ToString();
  // Kept to prove that the refused second creation does not rewrite the existing key.
  const std::string key = test::ReadFile(ca_ + "/ca.key");
  status = CreateClusterCa(ca_, 30);
  EXPECT_EQ(status.code(), StatusCode::kAlreadyExists) << status.ToString();
  EXPECT_NE(status.message().find("exists already"), std::string::npos) << status.ToString();
  EXPECT_EQ(test::ReadFile(ca_ + "/ca.key"), key);

  struct Case {
    const char* name;
    std::string ca;
    std::string ip;
    int64_t from, to;
    StatusCode code;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"host name",      ca_,                 "node.example", -60, 86400, StatusCode::kInvalidArgument},
      {"empty window",   ca_,                 "10.0.0.1",     100, 100,   StatusCode::kInvalidArgument},
      {"no CA there",    root_.dir() + "/no", "10.0.0.1",     -60, 86400, StatusCode::kNotFound},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each refusal must leave no node.key behind, and its message must not contain "PRIVATE", so
    // no PEM key text appears in errors. The cases: a host name is not an IP, from equal to to is
    // an empty window, and a directory without a CA is not found.
    status = IssueNodeCertificate(c.ca, c.ip, node_, c.from, c.to);
    EXPECT_EQ(status.code(), c.code) << c.name << ": " << status.ToString();
    EXPECT_EQ(status.message().find("PRIVATE"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(node_ + "/node.key")) << c.name;
  }
  // A key that is not the CA's is found before anything is signed.
  const std::string other = root_.dir() + "/other";
  status = CreateClusterCa(other, 30);
  ASSERT_TRUE(status.ok()) << status.ToString();
  // Putting another CA's key beside this ca.crt makes certificate and key mismatch, which issuing
  // must detect.
  fs::copy_file(other + "/ca.key", ca_ + "/ca.key", fs::copy_options::overwrite_existing);
  status = IssueNodeCertificate(ca_, "10.0.0.1", node_, -60, 86400);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("does not belong"), std::string::npos) << status.ToString();
}

}  // namespace
}  // namespace bk
