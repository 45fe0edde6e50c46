// KeepOpenSslThroughExit: OpenSSL's global state is not freed when the
// process exits.
//
// gRPC tears connections down in its own threads after the last channel is
// gone: a reconnect whose back-off has just ended still creates its TLS
// handshaker a moment later, and a connection to a peer that never finishes
// its handshake is held for seconds. A process that exits meanwhile runs
// OpenSSL's exit handler under those threads, which frees the very locks the
// handshake takes, and dies with SIGSEGV after it has done its work. Waiting
// for gRPC to finish instead would hold a short-lived tool past its time-out.
// The memory goes with the process all the same.
//
// Call first thing in main, before anything uses OpenSSL or gRPC: the exit
// handler is registered by the first initialisation. Returns false when
// OpenSSL refused the setting. Threads: main's, once. Ownership: none.
#pragma once

namespace bk {

bool KeepOpenSslThroughExit();

}  // namespace bk
