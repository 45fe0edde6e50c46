// ChannelCredentialsFor: the gRPC client credentials of a connection that
// uses (or not) the node's mutual-TLS files: with TLS the node certificate is
// presented and the peer's checked against the cluster CA. Used by the node
// layer and the etcd client. The private key's plain copy handed to gRPC is
// wiped. A failure is LoadTlsMaterial's Status (naming files, never their
// content), or internal when gRPC makes no credentials. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/comm/tls_files.h"
#include "platform/status/status.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace bk {

// `files` empty with `useTls`: TlsFiles::Default().
StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(bool useTls,
                                                                          const TlsFiles& files);

}  // namespace bk
