// WaitForGrpcTeardown: lets gRPC finish tearing down before the process exits.
//
// Destroying the last channel does not stop gRPC at once: a connection
// attempt in progress, or a reconnect its back-off has just started, runs on
// in gRPC's own threads until they notice the channel is gone, and gRPC shuts
// its threads down only after that. A process that returns from main in the
// meantime runs its exit handlers under those threads; OpenSSL's frees the
// locks a TLS handshake of such a reconnect is using, and the process dies
// with SIGSEGV after it has done its work. A short-lived tool (bkctl) calls
// this once everything it made with gRPC is destroyed and before it returns.
//
// Returns true once gRPC holds no state any more (at once when the process
// never used it), false when `limit` passed first (something still holds a
// channel, a server or a completion queue); the caller exits either way.
// Threads: any thread but gRPC's own; blocks the caller. Ownership: none.
#pragma once

#include <chrono>

namespace bk {

bool WaitForGrpcTeardown(std::chrono::milliseconds limit);

}  // namespace bk
