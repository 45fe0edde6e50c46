// The --tls / --tls-dir / --root options of the commands that talk to nodes
// (node serve, node identify, dispatch, lun-wwn), and what they resolve to.
//
// --tls uses the installation's certificates (<root>/conf/cert), --tls-dir DIR
// the files ca.crt, node.crt and node.key of DIR (as `bkctl tls issue`
// writes them). Neither: no TLS.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "platform/comm/tls_files.h"

namespace bk {
namespace cli {

struct TlsChoice {
  bool useDefault = false;
  std::string dir;
  std::string root;
};

void AddTlsOptions(CLI::App* cmd, TlsChoice* tls);

// Whether to use TLS, and with which files; throws UsageError for a missing
// root or directory, or for files that CheckTlsFiles refuses (tls_checks.h),
// and warns on stderr about the rest. `listenIp`: the address an agent
// serves on (empty for a caller).
bool ResolveTls(const TlsChoice& tls, TlsFiles* files, const std::string& listenIp = "");

}  // namespace cli
}  // namespace bk
