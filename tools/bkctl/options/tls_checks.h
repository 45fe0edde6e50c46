// The start-up check of a node's TLS files (ca.crt, node.crt, node.key), made
// by every bkctl command that talks to nodes before any connection is made,
// so that a bad file is named at once rather than surfacing later as a
// refused handshake on some other machine.
//
// Refused (the command stops with a usage error, exit 2): a private key that
// group or others may read, a file that is not PEM of its kind, a
// certificate that does not match the key, one that the CA of the same
// set did not sign. Warned about (the command goes on): a certificate that
// has expired, is not yet valid or expires within 30 days, and, for an
// agent, one whose IP addresses do not name the address it listens on.
//
// Pure function over the files; any thread. Messages name files and
// dates, never key material.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "platform/comm/tls_files.h"

namespace bk {
namespace cli {

struct TlsFileProblems {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
};

// Checks `files` at time `now`. `listenIp`: the address an agent listens on
// (empty for a caller, and a wildcard address is not checked).
TlsFileProblems CheckTlsFiles(const TlsFiles& files, const std::string& listenIp, std::time_t now);

}  // namespace cli
}  // namespace bk
