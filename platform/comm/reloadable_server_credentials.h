// ReloadableServerCredentials: mutual-TLS credentials of a gRPC server whose
// certificate and key can be replaced while it serves.
//
// gRPC asks these credentials for their material at the start of every TLS
// handshake; a pair handed to Replace is presented to the connections that
// start after it, while connections already open keep theirs. Replace takes
// material that LoadTlsMaterial read and checked (key belongs to the
// certificate), so a broken pair never reaches gRPC: callers load, and only
// on success replace; a failed load leaves the served pair untouched.
//
// Create returns shared credentials for ServerBuilder::AddListeningPort; the
// caller keeps its pointer for as long as the server may handshake (the
// server's owner outlives the server). The private key is held in a SecString
// and the plain copies made for gRPC are wiped once gRPC has taken its own.
// Failure: Create gives a bk::Status; Replace does not fail.
// Thread safety: Replace from any thread, concurrently with handshakes.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/tls_files.h"
#include "platform/status/status.h"

struct grpc_server_credentials;
struct grpc_ssl_server_certificate_config;

namespace bk {

class ReloadableServerCredentials : public grpc::ServerCredentials {
 public:
  // Credentials that serve `material` and require a client certificate
  // signed by its CA. Invalid-argument when gRPC refuses the material.
  static StatusOr<std::shared_ptr<ReloadableServerCredentials>> Create(const TlsMaterial& material);
  ~ReloadableServerCredentials() override;

  // Serves `material` to connections that start from now on.
  void Replace(const TlsMaterial& material);

  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  ReloadableServerCredentials() = default;
  int AddPortToServer(const std::string& addr, grpc_server* server) override;

  // gRPC's question at each handshake: is there a new pair?
  static grpc_ssl_certificate_config_reload_status Fetch(
      void* self, grpc_ssl_server_certificate_config** config);

  std::mutex mu_;
  std::unique_ptr<TlsMaterial> pending_;  // replaced and not yet fetched
  grpc_server_credentials* core_ = nullptr;
};

}  // namespace bk
