/*
 * Serves mutual-TLS credentials through gRPC's certificate-config fetcher, so the served pair can
 * change while the server runs. Create puts the first material in pending_ and registers Fetch
 * with this object as its argument. Replace swaps a fresh copy into pending_ under mu_. Fetch,
 * called by gRPC, takes whatever is pending and turns it into a gRPC configuration; pending_ is
 * the only state Replace and Fetch share.
 */
#include "platform/comm/reloadable_server_credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

namespace bk {
namespace {

// A gRPC certificate configuration of `material`; gRPC copies the texts.
grpc_ssl_server_certificate_config* CoreConfig(const TlsMaterial& material) {
  // The key leaves the SecString only for this call, and the plain copy is wiped whether or not
  // the configuration was created.
  std::string key = material.key.toString();
  grpc_ssl_pem_key_cert_pair pair{key.c_str(), material.cert.c_str()};
  grpc_ssl_server_certificate_config* config =
      grpc_ssl_server_certificate_config_create(material.caCert.c_str(), &pair, 1);
  wipeString(key);
  return config;
}

}  // namespace

StatusOr<std::shared_ptr<ReloadableServerCredentials>> ReloadableServerCredentials::Create(
    const TlsMaterial& material) {
  // Plain new, because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<ReloadableServerCredentials> creds(new ReloadableServerCredentials);
  creds->pending_ = std::make_unique<TlsMaterial>(material);
  // gRPC fetches the first pair from pending_ when the server binds.
  grpc_ssl_server_credentials_options* options =
      grpc_ssl_server_credentials_create_options_using_config_fetcher(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY, &Fetch, creds.get());
  creds->core_ = options ? grpc_ssl_server_credentials_create_with_options(options) : nullptr;
  if (creds->core_ == nullptr) {
    return Status::InvalidArgument("gRPC refuses the TLS certificate, key or CA");
  }
  return creds;
}

ReloadableServerCredentials::~ReloadableServerCredentials() {
  if (core_ != nullptr) grpc_server_credentials_release(core_);
}

void ReloadableServerCredentials::Replace(const TlsMaterial& material) {
  // The copy is made before locking, so the critical section is only a pointer swap.
  auto copy = std::make_unique<TlsMaterial>(material);
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = std::move(copy);
}

int ReloadableServerCredentials::AddPortToServer(const std::string& addr, grpc_server* server) {
  return grpc_server_add_http2_port(server, addr.c_str(), core_);
}

grpc_ssl_certificate_config_reload_status ReloadableServerCredentials::Fetch(
    void* self, grpc_ssl_server_certificate_config** config) {
  auto* creds = static_cast<ReloadableServerCredentials*>(self);
  std::unique_ptr<TlsMaterial> next;
  {
    std::lock_guard<std::mutex> lock(creds->mu_);
    // Moving empties pending_, so each pair reaches gRPC at most once and later handshakes get
    // UNCHANGED until the next Replace.
    next = std::move(creds->pending_);
  }
  if (!next) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
  *config = CoreConfig(*next);
  return *config ? GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW : GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
}

}  // namespace bk
