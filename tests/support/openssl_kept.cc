// Linked into the test processes that speak TLS through gRPC in-process: they
// exit while gRPC still tears down connections to peers the suite stopped or
// cut off, and OpenSSL's exit handler must not free what a handshake of such a
// reconnect is using (platform/comm/openssl_exit.h). Runs before main, ahead
// of anything that initialises OpenSSL.
#include "platform/comm/openssl_exit.h"

namespace {
const bool kOpenSslKept = bk::KeepOpenSslThroughExit();
}  // namespace
