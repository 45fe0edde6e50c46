#include "tools/bkctl/options/tls_options.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "tools/bkctl/options/input_file.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/options/root_option.h"
#include "tools/bkctl/options/tls_checks.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

void AddTlsOptions(CLI::App* cmd, TlsChoice* tls) {
  auto* useDefault =
      cmd->add_flag("--tls", tls->useDefault, "mutual TLS with the installation's conf/cert files");
  cmd->add_option("--tls-dir", tls->dir, "mutual TLS with ca.crt, node.crt, node.key of DIR")
      ->excludes(useDefault);
  AddRootOption(cmd, &tls->root);
}

bool ResolveTls(const TlsChoice& tls, TlsFiles* files, const std::string& listenIp) {
  if (!tls.root.empty()) UseRoot(tls.root, /*required=*/false);
  if (!tls.dir.empty()) {
    struct stat st;
    if (::stat(tls.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw UsageError("--tls-dir is not a directory: " + tls.dir);
    }
    *files = TlsFiles::InDirectory(tls.dir);
  } else if (tls.useDefault) {
    *files = TlsFiles::Default();
  } else {
    return false;
  }
  // A FIFO or directory in place of a certificate is refused before it is
  // opened (a FIFO would block the tool).
  for (const std::string* file : {&files->caCertFile, &files->certFile, &files->keyFile}) {
    RequireRegularFile(*file, "TLS");
  }
  const TlsFileProblems problems = CheckTlsFiles(*files, listenIp, std::time(nullptr));
  if (!problems.refusals.empty()) {
    // Every refusal on its own line, the first one first; the warnings wait
    // until the files can be used at all.
    std::string text;
    for (const std::string& refusal : problems.refusals) {
      text += (text.empty() ? "" : "\nbkctl: ") + refusal;
    }
    throw UsageError(text);
  }
  for (const std::string& warning : problems.warnings) {
    std::cerr << "bkctl: warning: " << warning << "\n";
  }
  return true;
}

}  // namespace cli
}  // namespace bk
