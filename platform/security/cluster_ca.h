// The cluster's certificate authority: creates the CA and issues node
// certificates for mutual TLS between nodes, with OpenSSL's own APIs.
//
// A CA directory holds "ca.crt" and "ca.key"; a node's certificate directory
// holds "ca.crt", "node.crt" and "node.key" (the layout TlsFiles::InDirectory
// reads, so it can be handed to --tls-dir or copied to <root>/conf/cert).
// Keys are ECDSA P-256; every file is written with mode 0600, atomically
// (a crash leaves the old file or the new one), in directories created with
// mode 0700. Node certificates carry the node's IP as their subject and as an
// IP subject alternative name (the name peers check), and are issued for
// both server and client authentication, since every node serves and calls.
//
// Failures come back as a bk::Status whose message names the file and the
// reason: invalid-argument (days, address, validity window, a path that is
// not a directory), already-exists (a CA key is there), corruption (a CA file
// that cannot be read as PEM, or a key and certificate that do not belong
// together), internal (OpenSSL failed), or the file system's own cause. No key
// material ever appears in a message. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status/status.h"

namespace bk {

// Creates a CA valid for `days` days in `caDir`. Refuses when the
// directory already holds a CA key: replacing a CA would orphan every node
// certificate it issued.
Status CreateClusterCa(const std::string& caDir, int days);

// Issues a certificate for the node at `ip` (an IP literal), signed by the CA
// of `caDir`, into `outDir` (ca.crt, node.crt, node.key; replaced when
// present). Valid from `notBeforeS` to `notAfterS` seconds from now
// (notBeforeS may be negative; tests use a past window for an expired one).
Status IssueNodeCertificate(const std::string& caDir, const std::string& ip,
                            const std::string& outDir, int64_t notBeforeS, int64_t notAfterS);

}  // namespace bk
