#include "platform/comm/channel_credentials.h"

#include <grpcpp/security/credentials.h>

#include "platform/security/sec_string.h"

namespace bk {

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(bool useTls, const TlsFiles& files,
                                                                std::string* error) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (useTls) {
    TlsMaterial material;
    if (!LoadTlsMaterial(files.empty() ? TlsFiles::Default() : files, &material, error)) {
      return nullptr;
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = material.caCert;
    ssl.pem_cert_chain = material.cert;
    ssl.pem_private_key = material.key.toString();
    creds = grpc::SslCredentials(ssl);
    wipeString(ssl.pem_private_key);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (!creds) *error = "cannot create channel credentials";
  return creds;
}

}  // namespace bk
