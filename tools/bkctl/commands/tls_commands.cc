// bkctl tls init | issue: the cluster CA and node certificates for mutual TLS.
//
//   bkctl tls init  --root DIR [--days N]
//   bkctl tls issue --root DIR --node IP [--out DIR] [--days N]
//
// init creates the cluster CA in <root>/conf/cert (ca.crt, ca.key) and
// refuses to replace one that exists. issue signs a certificate for the node
// at IP (its IP in the subject alternative name, for server and client use)
// and writes ca.crt, node.crt and node.key into --out, by default
// <root>/conf/cert/nodes/<IP>: the directory a node agent, `dispatch`,
// `lun-wwn` and `node identify` take as --tls-dir (or that is copied to the
// node's <root>/conf/cert). Every file is mode 0600. Prints the files
// written; exit 1 when the operation failed, 2 on bad arguments.
#include <sys/stat.h>

#include <climits>
#include <iostream>
#include <memory>
#include <string>

#include "platform/security/cluster_ca.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/options/node_options.h"
#include "tools/bkctl/options/root_option.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/output/checked_output.h"

namespace bk {
namespace cli {
namespace {

constexpr int64_t kDay = 24 * 3600;

struct TlsOptions {
  std::string root;
  std::string node;
  std::string out;
  int days = 0;
};

// <root>/conf/cert of --root or BKCORE_HOME, absolute.
std::string CaDir(const std::string& root) { return RequiredRoot(root) + "/conf/cert"; }

void RunInit(const TlsOptions& o, Context& ctx) {
  if (const Status created = CreateClusterCa(CaDir(o.root), o.days); !created.ok()) {
    std::cerr << "bkctl: " << created.message() << "\n";
    ctx.exitCode = 1;
    return;
  }
  ActionTookEffect("the cluster CA was created in " + CaDir(o.root));
  std::cout << CaDir(o.root) << "/ca.crt\n" << CaDir(o.root) << "/ca.key\n";
  ctx.exitCode = 0;
}

void RunIssue(const TlsOptions& o, Context& ctx) {
  CheckNodeAddress(o.node);
  const std::string caDir = CaDir(o.root);
  const std::string out = o.out.empty() ? caDir + "/nodes/" + o.node : DisplayPath(o.out);
  struct stat st;
  if (::stat((caDir + "/ca.key").c_str(), &st) != 0) {
    std::cerr << "bkctl: tls issue: no cluster CA in " << caDir
              << " (create it first with bkctl tls init --root "
              << caDir.substr(0, caDir.size() - std::string("/conf/cert").size()) << ")\n";
    ctx.exitCode = 1;
    return;
  }
  if (const Status issued = IssueNodeCertificate(caDir, o.node, out, -300, int64_t{o.days} * kDay);
      !issued.ok()) {
    std::cerr << "bkctl: " << issued.message() << "\n";
    ctx.exitCode = 1;
    return;
  }
  ActionTookEffect("the certificate of node " + o.node + " was issued in " + out);
  std::cout << out << "/ca.crt\n" << out << "/node.crt\n" << out << "/node.key\n";
  ctx.exitCode = 0;
}

}  // namespace

void AddTlsCommands(CLI::App& app, Context& ctx) {
  CLI::App* tls = app.add_subcommand("tls", "Create the cluster CA and node certificates");
  tls->require_subcommand(1);

  auto init = std::make_shared<TlsOptions>();
  init->days = 3650;
  CLI::App* i = tls->add_subcommand("init", "Create the cluster CA in <root>/conf/cert");
  AddRootOption(i, &init->root);
  i->add_option("--days", init->days, "validity in days")
      ->transform(StrictInteger(1, 36500))
      ->capture_default_str();
  i->callback([init, &ctx] { RunInit(*init, ctx); });

  auto issue = std::make_shared<TlsOptions>();
  issue->days = 825;
  CLI::App* s = tls->add_subcommand("issue", "Issue a node certificate signed by the cluster CA");
  AddRootOption(s, &issue->root);
  AddNodeOption(s, &issue->node);
  s->add_option("--out", issue->out, "output directory (default <root>/conf/cert/nodes/<IP>)");
  s->add_option("--days", issue->days, "validity in days")
      ->transform(StrictInteger(1, 36500))
      ->capture_default_str();
  s->callback([issue, &ctx] { RunIssue(*issue, ctx); });
}

}  // namespace cli
}  // namespace bk
