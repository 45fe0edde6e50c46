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
#include <arpa/inet.h>

#include <climits>
#include <iostream>
#include <memory>
#include <string>

#include "platform/security/cluster_ca.h"
#include "tools/bkctl/commands.h"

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

std::string CaDir(const std::string& root) { return root + "/conf/cert"; }

void RunInit(const TlsOptions& o, Context& ctx) {
  std::string error;
  if (!CreateClusterCa(CaDir(o.root), o.days, &error)) {
    std::cerr << "bkctl: " << error << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::cout << CaDir(o.root) << "/ca.crt\n" << CaDir(o.root) << "/ca.key\n";
  ctx.exitCode = 0;
}

void RunIssue(const TlsOptions& o, Context& ctx) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, o.node.c_str(), buf) != 1 &&
      inet_pton(AF_INET6, o.node.c_str(), buf) != 1) {
    throw UsageError("--node must be an IP address: " + o.node);
  }
  const std::string out = o.out.empty() ? CaDir(o.root) + "/nodes/" + o.node : o.out;
  std::string error;
  if (!IssueNodeCertificate(CaDir(o.root), o.node, out, -300, int64_t{o.days} * kDay, &error)) {
    std::cerr << "bkctl: " << error << "\n";
    ctx.exitCode = 1;
    return;
  }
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
  i->add_option("--root", init->root, "Installation root directory")->required();
  i->add_option("--days", init->days, "validity in days")
      ->check(CLI::Range(1, 36500))
      ->capture_default_str();
  i->callback([init, &ctx] { RunInit(*init, ctx); });

  auto issue = std::make_shared<TlsOptions>();
  issue->days = 825;
  CLI::App* s = tls->add_subcommand("issue", "Issue a node certificate signed by the cluster CA");
  s->add_option("--root", issue->root, "Installation root directory holding the CA")->required();
  s->add_option("--node", issue->node, "IP address of the node")->required();
  s->add_option("--out", issue->out, "output directory (default <root>/conf/cert/nodes/<IP>)");
  s->add_option("--days", issue->days, "validity in days")
      ->check(CLI::Range(1, 36500))
      ->capture_default_str();
  s->callback([issue, &ctx] { RunIssue(*issue, ctx); });
}

}  // namespace cli
}  // namespace bk
