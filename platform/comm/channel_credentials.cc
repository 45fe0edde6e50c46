/*
 * Builds gRPC client credentials, either SSL from the loaded TLS material or insecure, and returns
 * an error status rather than a null pointer.
 */
#include "platform/comm/channel_credentials.h"

#include <grpcpp/security/credentials.h>

#include "platform/security/sec_string.h"

namespace bk {

StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(bool useTls,
                                                                          const TlsFiles& files) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (useTls) {
    TlsMaterial material;
    // A load failure returns its Status at once, before any credentials are built.
    BK_RETURN_IF_ERROR(LoadTlsMaterial(files.empty() ? TlsFiles::Default() : files, &material));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = material.caCert;
    ssl.pem_cert_chain = material.cert;
    ssl.pem_private_key = material.key.toString();
    creds = grpc::SslCredentials(ssl);
    // The plain copy of the private key is wiped once the credentials are made.
    wipeString(ssl.pem_private_key);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (!creds) return Status::Internal("cannot create channel credentials");
  return creds;
}

}  // namespace bk
