// ChannelCredentialsFor: the gRPC client credentials of a connection that
// uses (or not) the node's mutual-TLS files: with TLS the node certificate is
// presented and the peer's checked against the cluster CA. Used by the node
// layer and the etcd client. The private key's plain copy handed to gRPC is
// wiped. nullptr with a message (naming files, never their content) on
// failure. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/comm/tls_files.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace bk {

// `files` empty with `useTls`: TlsFiles::Default().
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(bool useTls, const TlsFiles& files,
                                                                std::string* error);

}  // namespace bk
