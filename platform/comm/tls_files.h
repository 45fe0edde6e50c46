// TlsFiles and TlsMaterial: the certificates of mutual TLS between nodes.
//
// Every node holds the cluster's CA certificate, its own certificate (used
// both to serve as a node agent and to call other nodes, so it is issued for
// server and client authentication with the node's IP in its subject
// alternative names) and that certificate's private key, all PEM, by default
// in <root>/conf/cert/ as "ca.crt", "node.crt" and "node.key".
//
// LoadTlsMaterial reads the three files; the private key is held in a
// SecString, and any plain copy made for gRPC is wiped by the caller after
// use. A failure is a bk::Status that names the file and the reason, never
// any of its content. Plain functions and values: any thread.
#pragma once

#include <string>

#include "platform/security/sec_string.h"
#include "platform/status/status.h"

namespace bk {

struct TlsFiles {
  std::string caCertFile;
  std::string certFile;
  std::string keyFile;

  // <dir>/ca.crt, <dir>/node.crt, <dir>/node.key.
  static TlsFiles InDirectory(const std::string& dir);
  // The installation's files: <root>/conf/cert/ (root found like every other
  // installation file, BKCORE_HOME included).
  static TlsFiles Default();
  bool empty() const { return caCertFile.empty() && certFile.empty() && keyFile.empty(); }
};

struct TlsMaterial {
  std::string caCert;  // PEM
  std::string cert;    // PEM chain
  SecString key;       // PEM private key
};

// Reads the three files (each must be non-empty, at most 1 MiB) and checks
// that they hold certificates and the certificate's own unencrypted key.
// `material` is set only on success. Failures: invalid-argument (no file
// named, or not a regular file), not-found, permission-denied, io-error
// (cannot be read), corruption (empty, larger than 1 MiB, not PEM, or a key
// that is not the certificate's).
Status LoadTlsMaterial(const TlsFiles& files, TlsMaterial* material);

}  // namespace bk
