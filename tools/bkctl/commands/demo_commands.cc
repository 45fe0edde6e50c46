// bkctl demo: the end-to-end tour of bkcore on loopback.
//
//   bkctl demo [--port P] [--keep]
//
// Everything runs in a temporary installation root (removed at the end unless
// --keep) and on loopback addresses 127.0.0.1 to 127.0.0.5. The tour runs the
// real sub-commands of bkctl as child processes, printing each command line
// before its output, so every step can be repeated by hand:
//   1. a private single-member etcd on 127.0.0.1 (plaintext, free ports, its
//      data in the root) when `etcd` is on PATH; without it the dispatcher
//      finds the nodes by asking them (--nodes) and steps 2-3 say so;
//   2. four node agents (`bkctl node serve`), one with a WWN table, register
//      in etcd (`bkctl members list`);
//   3. `bkctl dispatch --members` follows the view: nodeB crashes and restarts
//      while etcd is paused, so etcd holds back the new registration and the
//      dispatcher's next ping carries the old session (CMD_RESPOND_MISMATCH,
//      on purpose); etcd resumes and the new session reaches the view; nodeC
//      stops, revoking its lease, and leaves; two more dispatchers campaign
//      for the leadership (--leader-elect): the leader is stopped, resigns,
//      and the other takes over in a higher term; one scrape of the first
//      dispatcher's metrics shows a few bkcore_* lines;
//   4. `bkctl lun-wwn` against the agent with the WWN table;
//   5. `bkctl expire`, `bkctl days` and `bkctl window` on sample policies;
//   6. sample secrets and history records, a key rotation and the key change
//      (`bkctl rekey`) with its status before and after, and a check that a
//      secret still decrypts to the same plain text;
//   7. a summary. Every child is stopped on the way out, also after a failure
//      or Ctrl-C (the children also die with the demo: PR_SET_PDEATHSIG).
// The agents' port is drawn below the ephemeral range unless --port is given
// (loopback_ports.h), and drawn again when an agent cannot bind it.
// Exit 0 when every step did what it shows, 1 otherwise.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "membership/node_record.h"
#include "platform/comm/node_address.h"
#include "platform/fs/atomic_file.h"
#include "platform/log/safe_output.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/file_utility.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/demo/child_process.h"
#include "tools/bkctl/demo/demo_etcd.h"
#include "tools/bkctl/demo/http_get.h"
#include "tools/bkctl/demo/loopback_ports.h"
#include "tools/bkctl/options/strict_number.h"

namespace bk {
namespace cli {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

struct DemoOptions {
  int port = 0;  // 0: drawn below the ephemeral range
  bool keep = false;
};

struct AgentSpec {
  std::string ip;
  std::string name;
  bool wwnTable;
};

const AgentSpec kAgents[] = {
    {"127.0.0.2", "nodeA", true},
    {"127.0.0.3", "nodeB", false},
    {"127.0.0.4", "nodeC", false},
    {"127.0.0.5", "nodeD", false},
};
const size_t kAgentCount = sizeof(kAgents) / sizeof(kAgents[0]);
const size_t kRestartedIndex = 1;
const size_t kDepartedIndex = 2;
const char kRestarted[] = "127.0.0.3";
const char kDeparted[] = "127.0.0.4";
const char kCluster[] = "demo";
const char kMetricsIp[] = "127.0.0.1";
const char kLun[] = "2:0:0:1";
const char kWwn[] = "0x600508b1001c4d5e";
const char kMismatch[] = "CMD_RESPOND_MISMATCH";
const char kAnswered[] = "CMD_RECIEVED_RESPONSE";
// How long the tour waits for one event it caused (a loaded machine).
const int kEventWaitMs = 30 * 1000;
// The two dispatchers of the failover, by their --candidate names. The lease
// is long on purpose: a takeover within it comes from the resignation.
const char kFirstCandidate[] = "mgmt1";
const char kSecondCandidate[] = "mgmt2";
const char kLeaderLeaseTtl[] = "10";

// Milliseconds left until `deadline` (0 or less once it has passed).
long MsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

class DemoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one of the tour's sample files, every step checked.
void WriteSample(const std::string& path, const std::string& text) {
  const Status written = WriteFileAtomically(path, text, ReplaceOptions{0644, false});
  if (!written.ok()) throw DemoFailure(written.message());
}

std::string CommandText(const std::vector<std::string>& argv, bool bkctl) {
  std::string text = bkctl ? "$ bkctl" : "$ " + argv[0];
  for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  return text;
}

// One pass as `bkctl dispatch` prints it: node -> masked session and command
// status.
struct PassRow {
  std::string session;
  std::string cmdStatus;
};
struct Pass {
  std::map<std::string, PassRow> rows;
  bool Answered(const std::string& ip) const {
    auto it = rows.find(ip);
    return it != rows.end() && it->second.cmdStatus == kAnswered;
  }
};

// The child's next output line; false when `deadline` passes, its output
// ends or Ctrl-C comes first.
bool ReadLineBy(ChildProcess* child, std::chrono::steady_clock::time_point deadline,
                std::string* line) {
  const long left = MsLeft(deadline);
  return left > 0 && !g_interrupted.load() && child->ReadLine(static_cast<int>(left), line);
}

// Reads a dispatcher's output (stdout and stderr in one pipe) until a line
// contains `marker`, echoing its status lines (those of stderr, "bkctl: ...");
// false at its end, after kEventWaitMs or on Ctrl-C.
bool AwaitStatusLine(ChildProcess* child, const std::string& marker, std::string* found) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  std::string line;
  while (ReadLineBy(child, deadline, &line)) {
    if (line.rfind("bkctl: ", 0) == 0) std::cout << "  " << line << "\n" << std::flush;
    if (line.find(marker) != std::string::npos) {
      *found = line;
      return true;
    }
  }
  return false;
}

// The term of a leadership line ("... (term N)"); 0 when it names none.
uint64_t TermOf(const std::string& line) {
  const size_t at = line.find("(term ");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 6, nullptr, 10);
}

// Reads the dispatcher's stdout, echoing every line, and hands back each pass
// when its closing line comes.
class PassReader {
 public:
  explicit PassReader(ChildProcess* child) : child_(child) {}
  // The next pass; false at the end of the output or after `timeoutMs`.
  bool Next(int timeoutMs, Pass* pass) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (ReadLineBy(child_, deadline, &line)) {
      std::cout << (line.empty() ? "" : "  ") << line << "\n" << std::flush;
      if (line.rfind("pass ", 0) == 0) {
        if (line.find(" finished") != std::string::npos ||
            line.find(" did not finish") != std::string::npos) {
          inTable_ = false;
          *pass = current_;
          return true;
        }
        current_ = Pass();  // "pass N: K nodes" starts a table
        inTable_ = true;
        continue;
      }
      std::istringstream row(line);
      std::string ip, name, session, cmd;
      if (inTable_ && row >> ip >> name >> session >> cmd && ip.rfind("127.", 0) == 0)
        current_.rows[ip] = PassRow{session, cmd};
    }
    return false;
  }
  // Echoes what is left of the output.
  void Drain(int timeoutMs) {
    Pass ignored;
    while (Next(timeoutMs, &ignored)) {
    }
  }

 private:
  ChildProcess* const child_;
  Pass current_;
  bool inTable_ = false;
};

class Demo {
 public:
  explicit Demo(const DemoOptions& options) : options_(options) {}
  ~Demo() { Cleanup(); }

  int Run();

 private:
  void Heading(const std::string& text) { std::cout << "\n== " << text << "\n" << std::flush; }
  void Say(const std::string& text) { std::cout << "-- " << text << "\n" << std::flush; }
  void CheckInterrupted() {
    if (g_interrupted.load()) throw DemoFailure("interrupted");
  }
  // A bkctl child works in the demo's root (its BKCORE_HOME), as the
  // commands that take no --root must.
  void InRoot(ChildProcess& child) const { child.SetEnvironment("BKCORE_HOME", root_); }
  std::vector<std::string> Bkctl(std::vector<std::string> args) const {
    args.insert(args.begin(), self_);
    return args;
  }
  // The --members (or --nodes) arguments of the commands that find the nodes.
  std::vector<std::string> MembersArgs() const;
  // `bkctl dispatch` to the demo's agents, a pass every 500 ms.
  std::vector<std::string> DispatchArgs() const;
  // Runs a bkctl sub-command to its end, echoing its output; returns its
  // output lines and exit code.
  int Step(const std::vector<std::string>& args, std::vector<std::string>* lines = nullptr);
  // False when the agent did not start (its port taken, most likely).
  bool StartAgent(size_t index);
  void StartAgents();
  void StopAgent(size_t index);
  void Cleanup();

  void PrepareRoot();
  void StartEtcd();
  void RunAgents();
  void RunDispatch();
  void FollowRestartAndDeparture(PassReader& reader, Pass& pass);
  void RunFailover();
  std::unique_ptr<ChildProcess> StartCandidate(const char* name);
  // Empty when the second dispatcher took over from the first in a higher
  // term, otherwise what did not happen.
  std::string Failover(ChildProcess* first, ChildProcess* second, uint64_t firstTerm);
  void ScrapeMetrics(int port);
  void RunLunQuery();
  void RunPolicies();
  void RunKeyChange();
  void Summary();

  const DemoOptions options_;
  int port_ = 0;
  std::string self_;
  std::string root_;
  std::unique_ptr<DemoEtcd> etcd_;  // null: etcd is not installed
  std::unique_ptr<ChildProcess> agents_[kAgentCount];
  std::vector<std::string> summary_;
  bool failed_ = false;
};

std::vector<std::string> Demo::MembersArgs() const {
  if (etcd_) return {"--members", etcd_->MembersUrl(), "--cluster", kCluster};
  std::string nodes;
  for (const AgentSpec& a : kAgents) nodes += (nodes.empty() ? "" : ",") + a.ip;
  return {"--nodes", nodes};
}

std::vector<std::string> Demo::DispatchArgs() const {
  std::vector<std::string> args = Bkctl({"dispatch"});
  for (const std::string& a : MembersArgs()) args.push_back(a);
  for (const std::string& a :
       {std::string("--port"), std::to_string(port_), std::string("--period"), std::string("500"),
        std::string("--timeout"), std::string("400")})
    args.push_back(a);
  return args;
}

int Demo::Step(const std::vector<std::string>& args, std::vector<std::string>* lines) {
  CheckInterrupted();
  std::cout << CommandText(args, true) << "\n" << std::flush;
  ChildProcess child;
  InRoot(child);
  if (const Status started = child.Start(args, root_ + "/log/demo-steps.log"); !started.ok())
    throw DemoFailure(started.message());
  std::string line;
  while (child.ReadLine(120 * 1000, &line)) {
    std::cout << "  " << line << "\n" << std::flush;
    if (lines) lines->push_back(line);
  }
  int rc = child.Wait();
  if (rc != 0) std::cout << "  (exit " << rc << ")\n";
  return rc;
}

bool Demo::StartAgent(size_t index) {
  CheckInterrupted();
  const AgentSpec& agent = kAgents[index];
  std::vector<std::string> args = Bkctl({"node", "serve", "--listen", agent.ip, "--port",
                                         std::to_string(port_), "--register-name", agent.name});
  if (agent.wwnTable) {
    args.push_back("--wwn-table");
    args.push_back(root_ + "/conf/wwn-table");
  }
  if (etcd_) {
    // A generous lease: the tour pauses etcd for a moment, and a clean stop
    // revokes the lease anyway.
    for (const std::string& a : MembersArgs()) args.push_back(a);
    args.push_back("--lease-ttl");
    args.push_back("30");
  }
  auto child = std::make_unique<ChildProcess>();
  std::string line;
  const std::string log = root_ + "/log/" + agent.name + ".log";
  InRoot(*child);
  if (const Status started = child->Start(args, log); !started.ok())
    throw DemoFailure("cannot start the agent " + agent.name + ": " + started.message());
  if (!child->WaitForLine("listening", 15000, &line)) {
    std::cout << "  the agent " << agent.name << " on " << agent.ip << ":" << port_
              << " did not start (see " << log << ")\n";
    return false;
  }
  std::cout << "  " << line << "\n" << std::flush;
  agents_[index] = std::move(child);
  return true;
}

void Demo::StartAgents() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::string> ips;
    for (const AgentSpec& a : kAgents) ips.push_back(a.ip);
    port_ = options_.port != 0 ? options_.port : PickLoopbackPort(ips);
    if (port_ == 0) throw DemoFailure("no port is free on 127.0.0.2 to 127.0.0.5");
    bool started = true;
    for (size_t i = 0; i < kAgentCount && started; ++i) started = StartAgent(i);
    if (started) return;
    for (size_t i = 0; i < kAgentCount; ++i) StopAgent(i);
    if (options_.port != 0) break;  // the port was the user's choice
    Say("trying another port");
  }
  throw DemoFailure("the node agents did not start");
}

void Demo::StopAgent(size_t index) {
  if (agents_[index]) agents_[index]->Stop();
  agents_[index].reset();
}

void Demo::Cleanup() {
  for (size_t i = 0; i < kAgentCount; ++i) StopAgent(i);
  if (etcd_) etcd_->Stop();
  if (!root_.empty() && !options_.keep) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void Demo::PrepareRoot() {
  Heading("installation root");
  char tmpl[] = "/tmp/bkctl-demo-XXXXXX";
  if (!mkdtemp(tmpl)) throw DemoFailure("cannot create a temporary directory");
  root_ = tmpl;
  // `init` wants a root that does not exist yet (or is empty).
  if (Step(Bkctl({"init", "--root", root_})) != 0) throw DemoFailure("init failed");
  WriteSample(root_ + "/conf/wwn-table", std::string("# LUN     WWN [WWN...]\n") + kLun + "   " +
                                             kWwn + "  naa.600508b1001c4d5e\n" +
                                             "sdb       0x5000c500a1b2c3d4\n");
}

void Demo::StartEtcd() {
  Heading("1. a private etcd on loopback: the cluster's membership");
  const std::string binary = FindOnPath("etcd");
  if (binary.empty()) {
    Say("etcd is not installed (scripts/install-deps installs it): the dispatcher will find "
        "the nodes by asking each candidate address (--nodes)");
    summary_.push_back("etcd:      not installed; membership by identify round");
    return;
  }
  auto etcd = std::make_unique<DemoEtcd>();
  if (const Status started = etcd->Start(binary, root_ + "/etcd", root_ + "/log/etcd.log");
      !started.ok())
    throw DemoFailure("cannot start etcd: " + started.message());
  std::cout << CommandText(etcd->argv(), false) << " &\n";
  Say("single member, plaintext on 127.0.0.1, data in " + root_ + "/etcd");
  etcd_ = std::move(etcd);
}

void Demo::RunAgents() {
  Heading(etcd_ ? "2. node agents on loopback register in etcd" : "2. node agents on loopback");
  StartAgents();
  if (!etcd_) return;
  const Status registered = etcd_->WaitForKeys(NodesPrefix(kCluster), kAgentCount, kEventWaitMs);
  CheckInterrupted();
  std::vector<std::string> args = Bkctl({"members", "list"});
  for (const std::string& a : MembersArgs()) args.push_back(a);
  Step(args);
  summary_.push_back(std::string("etcd:      ") + std::to_string(kAgentCount) +
                     " agents registered in cluster " + kCluster + ": " +
                     (registered.ok() ? "yes" : "NO (" + registered.message() + ")"));
  if (!registered.ok()) failed_ = true;
}

void Demo::RunDispatch() {
  Heading("3. the cluster dispatcher follows the view: a restart and a departure");
  const int metricsPort = PickLoopbackPort({kMetricsIp});
  std::vector<std::string> args = DispatchArgs();
  args.push_back("--metrics-listen");
  args.push_back(std::string(kMetricsIp) + ":" + std::to_string(metricsPort));
  std::cout << CommandText(args, true) << " &\n" << std::flush;
  ChildProcess dispatch;
  InRoot(dispatch);
  if (const Status started = dispatch.Start(args, root_ + "/log/dispatch.log"); !started.ok())
    throw DemoFailure(started.message());
  PassReader reader(&dispatch);
  Pass pass;
  FollowRestartAndDeparture(reader, pass);
  RunFailover();
  ScrapeMetrics(metricsPort);
  Say("stopping the dispatcher (SIGTERM)");
  dispatch.Signal(SIGTERM);
  reader.Drain(10 * 1000);
  const int rc = dispatch.Wait();
  CheckInterrupted();
  if (rc != 0) throw DemoFailure("bkctl dispatch failed (exit " + std::to_string(rc) + ")");
  if (etcd_) {
    std::vector<std::string> list = Bkctl({"members", "list"});
    for (const std::string& a : MembersArgs()) list.push_back(a);
    Step(list);
  }
}

void Demo::FollowRestartAndDeparture(PassReader& reader, Pass& pass) {
  // Reads passes until one satisfies `seen`, for at most kEventWaitMs.
  auto await = [&](const std::function<bool(const Pass&)>& seen) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
    for (;;) {
      const long left = MsLeft(deadline);
      if (left <= 0 || !reader.Next(static_cast<int>(left), &pass)) return false;
      if (seen(pass)) return true;
    }
  };
  auto all = [](const Pass& p) {
    for (const AgentSpec& a : kAgents)
      if (!p.Answered(a.ip)) return false;
    return true;
  };
  if (!await(all)) {
    CheckInterrupted();
    throw DemoFailure("the dispatcher never saw the four agents answer (see " + root_ +
                      "/log/dispatch.log)");
  }
  const std::string before = pass.rows[kRestarted].session;

  bool sawMismatch = false;
  if (etcd_) {
    Say(std::string("nodeB (") + kRestarted +
        ") crashes (SIGKILL) and restarts while etcd is paused: etcd holds back the new "
        "registration, so the dispatcher still pings with the old session");
    etcd_->Pause();
    agents_[kRestartedIndex]->Signal(SIGKILL);
    StopAgent(kRestartedIndex);
    if (!StartAgent(kRestartedIndex)) throw DemoFailure("nodeB did not start again");
    sawMismatch = await([](const Pass& p) {
      auto it = p.rows.find(kRestarted);
      return it != p.rows.end() && it->second.cmdStatus == kMismatch;
    });
    Say("etcd answers again: the restarted node's record, with its new session, reaches the view");
    etcd_->Resume();
  } else {
    Say(std::string("restarting nodeB (") + kRestarted + "): it comes back with a new session");
    StopAgent(kRestartedIndex);
    if (!StartAgent(kRestartedIndex)) throw DemoFailure("nodeB did not start again");
  }
  const bool sawRestart = await([&before](const Pass& p) {
    return p.Answered(kRestarted) && p.rows.at(kRestarted).session != before;
  });

  Say(std::string("stopping nodeC (") + kDeparted + "): it leaves the cluster" +
      (etcd_ ? " (its lease is revoked)" : ""));
  StopAgent(kDepartedIndex);
  const bool sawDeparture = await([](const Pass& p) { return p.rows.count(kDeparted) == 0; });
  CheckInterrupted();

  if (etcd_) {
    summary_.push_back(std::string("mismatch:  the restarted ") + kRestarted +
                       " answered the old session with " + kMismatch + ": " +
                       (sawMismatch ? "seen" : "NOT SEEN"));
    if (!sawMismatch) failed_ = true;
  }
  summary_.push_back(std::string("restart:   ") + kRestarted +
                     " came back with a new session: " + (sawRestart ? "followed" : "NOT SEEN"));
  summary_.push_back(std::string("departure: ") + kDeparted +
                     " left the node map: " + (sawDeparture ? "followed" : "NOT SEEN"));
  if (!sawRestart || !sawDeparture) failed_ = true;
}

// Two dispatchers under leader election beside the first one (which keeps
// dispatching without a term): the first candidate leads, the second stands
// by; the leader is stopped, resigns, and the other leads in a higher term.
// Leader election campaigns in etcd, so without etcd there is no such step.
void Demo::RunFailover() {
  if (!etcd_) return;
  Say(std::string("two more dispatchers campaign for the leadership of cluster ") + kCluster +
      " (--leader-elect): one leads and dispatches, the other stands by");
  // Declared before starting, so an exception stops both (their destructors).
  std::unique_ptr<ChildProcess> first = StartCandidate(kFirstCandidate);
  std::unique_ptr<ChildProcess> second;
  std::string line;
  std::string missed;
  if (!AwaitStatusLine(first.get(), "bkctl: leader of cluster ", &line)) {
    missed = std::string(kFirstCandidate) + " never led";
  } else {
    second = StartCandidate(kSecondCandidate);
    missed = Failover(first.get(), second.get(), TermOf(line));
  }
  CheckInterrupted();
  if (second) {
    Say(std::string("stopping ") + kSecondCandidate + " (SIGTERM)");
    second->Stop(10 * 1000);
  }
  first->Stop(10 * 1000);
  summary_.push_back(std::string("failover:  ") + kSecondCandidate + " took over when the leader " +
                     kFirstCandidate + " resigned, in a higher term: " +
                     (missed.empty() ? "yes" : "NO (" + missed + ")"));
  if (!missed.empty()) failed_ = true;
}

std::unique_ptr<ChildProcess> Demo::StartCandidate(const char* name) {
  CheckInterrupted();
  std::vector<std::string> args = DispatchArgs();
  for (const char* a : {"--leader-elect", "--lease-ttl", kLeaderLeaseTtl, "--candidate", name})
    args.push_back(a);
  std::cout << CommandText(args, true) << " &\n" << std::flush;
  auto child = std::make_unique<ChildProcess>();
  child->MergeStderrIntoStdout();  // its leadership lines come on stderr
  InRoot(*child);
  if (const Status started = child->Start(args, std::string()); !started.ok())
    throw DemoFailure(std::string("cannot start the dispatcher ") + name + ": " +
                      started.message());
  return child;
}

std::string Demo::Failover(ChildProcess* first, ChildProcess* second, uint64_t firstTerm) {
  const std::string term = "(term " + std::to_string(firstTerm) + ")";
  std::string line;
  if (!AwaitStatusLine(
          second, std::string("standing by: the leader is ") + kFirstCandidate + " " + term, &line))
    return std::string(kSecondCandidate) + " never stood by for " + kFirstCandidate;
  Say(std::string("stopping the leader ") + kFirstCandidate + " (SIGTERM): it resigns, so " +
      kSecondCandidate + " need not wait for its lease (" + kLeaderLeaseTtl + " s) to end");
  const auto stopped = std::chrono::steady_clock::now();
  first->Signal(SIGTERM);
  if (!AwaitStatusLine(first, "bkctl: no longer the leader", &line))
    return std::string(kFirstCandidate) + " did not resign";
  first->Wait();
  if (!AwaitStatusLine(second, "bkctl: leader of cluster ", &line))
    return std::string(kSecondCandidate) + " never led";
  const uint64_t secondTerm = TermOf(line);
  const long tookMs = -MsLeft(stopped);
  Say(std::string(kSecondCandidate) + " leads in term " + std::to_string(secondTerm) +
      " (after term " + std::to_string(firstTerm) + "), " + std::to_string(tookMs) +
      " ms after the SIGTERM; the agents now refuse a command of the older term");
  if (secondTerm <= firstTerm) return "the new term is not higher";
  return std::string();
}

void Demo::ScrapeMetrics(int port) {
  const std::string url =
      std::string("http://") + kMetricsIp + ":" + std::to_string(port) + "/metrics";
  Say("one scrape of the dispatcher's metrics (" + url + "), a few of its bkcore_* lines:");
  const StatusOr<std::string> body = HttpGet(kMetricsIp, port, "/metrics", 5000);
  if (!body.ok()) {
    std::cout << "  " << body.status().message() << "\n";
    summary_.push_back("metrics:   NOT SCRAPED (" + body.status().message() + ")");
    failed_ = true;
    return;
  }
  const char* shown[] = {
      "bkcore_dispatcher_passes_total",
      "bkcore_dispatcher_outcomes_total{status=\"received_response\"}",
      "bkcore_dispatcher_outcomes_total{status=\"mismatch\"}",
      "bkcore_membership_view_nodes",
      "bkcore_membership_changes_total{change=\"session_changed\"}",
      "bkcore_membership_changes_total{change=\"left\"}",
  };
  std::istringstream lines(*body);
  std::string line;
  size_t series = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("bkcore_", 0) != 0) continue;
    ++series;
    for (const char* name : shown) {
      if (line.rfind(std::string(name) + " ", 0) == 0) std::cout << "  " << line << "\n";
    }
  }
  summary_.push_back("metrics:   " + std::to_string(series) +
                     " bkcore_* series scraped from the dispatcher");
  if (series == 0) failed_ = true;
}

void Demo::RunLunQuery() {
  Heading("4. LUN WWN query to one node");
  std::vector<std::string> out;
  int rc = Step(Bkctl({"lun-wwn", "--node", kAgents[0].ip, "--lun", kLun, "--port",
                       std::to_string(port_), "--timeout", "2000"}),
                &out);
  bool ok = rc == 0 && !out.empty() && out.back() == kWwn;
  summary_.push_back(std::string("wwn:       LUN ") + kLun + " on " + kAgents[0].ip + " is " +
                     (out.empty() ? std::string("(empty)") : out.back()));
  if (!ok) failed_ = true;
}

// Seconds since the epoch of a local date and time.
uint64_t LocalSeconds(int year, int month, int day, int hour, int minute) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&t));
}

std::string LocalText(uint64_t seconds) {
  time_t s = static_cast<time_t>(seconds);
  struct tm t;
  if (!localtime_r(&s, &t)) return "?";
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z", &t);
  return buf;
}

void Demo::RunPolicies() {
  Heading("5. backup policy time");
  uint64_t created = LocalSeconds(2025, 1, 31, 10, 0);
  Say("retention: a copy made on " + LocalText(created) + " kept for 1 month");
  std::vector<std::string> out;
  int rc = Step(
      Bkctl({"expire", "--created", std::to_string(created), "--unit", "months", "--value", "1"}),
      &out);
  if (rc != 0 || out.empty()) throw DemoFailure("expire failed");
  std::string expires = LocalText(std::strtoull(out.back().c_str(), nullptr, 10));
  Say("expires " + expires + " (the last day of February)");
  summary_.push_back("retention: 31 January + 1 month expires " + expires);

  std::string conditions = root_ + "/conf/sample-schedule.json";
  WriteSample(conditions,
              "{\n  \"week_days\": [1, 2, 3, 4, 5, 6],\n"
              "  \"last_day_excluded\": true,\n"
              "  \"full_week_days\": [6],\n  \"full_month_weeks\": [0, 1, 2]\n}\n");
  Say("day selection: backups Monday to Saturday except the last day of the month, full "
      "backups on the Saturdays of the first three weeks");
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  char from[16];
  strftime(from, sizeof(from), "%Y-%m-%d", &today);
  if (Step(Bkctl({"days", "--conditions", conditions, "--from", from, "--count", "10"})) != 0)
    throw DemoFailure("days failed");
  Say("the same selection as a calendar");
  if (Step(Bkctl({"days", "--calendar", "--conditions", conditions, "--from",
                  std::string(from).substr(0, 7), "--months", "1"})) != 0)
    throw DemoFailure("days --calendar failed");

  std::string schedule = root_ + "/conf/sample-windows.json";
  WriteSample(schedule,
              "{\"times_of_day\": [{\"from\": 60, \"to\": 300}, "
              "{\"from\": 1320, \"to\": 120}]}\n");
  uint64_t job = LocalSeconds(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, 23, 10);
  Say("time window: windows 01:00-05:00 and 22:00-02:00, a job created at 23:10");
  out.clear();
  if (Step(Bkctl({"window", "--schedule", schedule, "--created", std::to_string(job)}), &out) !=
          0 ||
      out.empty())
    throw DemoFailure("window failed");
  summary_.push_back("window:    a job created at 23:10 runs in the window " + out.back() +
                     " (minutes)");
}

// Decrypts the CA key file of `root` in this process; the plain text never
// leaves it.
bool DecryptCakey(const std::string& root, SecString* plain) {
  std::string cipher;
  if (!FileUtility::readConfFromFile(root + "/conf/cakey", cipher, false)) return false;
  return bk::VaultDecrypt(root, cipher, plain).ok();
}

void Demo::RunKeyChange() {
  Heading("6. key change: rotate, re-encrypt every stored secret, verify");
  SecString before;
  if (!DecryptCakey(root_, &before))
    throw DemoFailure("cannot decrypt conf/cakey before the key change");
  if (Step(Bkctl({"history", "seed", "--root", root_, "--count", "3000"})) != 0)
    throw DemoFailure("history seed failed");
  if (Step(Bkctl({"key", "rotate", "--root", root_})) != 0) throw DemoFailure("key rotate failed");
  Step(Bkctl({"rekey", "--root", root_, "--status"}));
  if (Step(Bkctl({"rekey", "--root", root_})) != 0) throw DemoFailure("rekey failed");
  Step(Bkctl({"rekey", "--root", root_, "--status"}));

  SecString after;
  bool same = DecryptCakey(root_, &after) && after.size() == before.size() &&
              std::equal(after.data(), after.data() + after.size(), before.data());
  std::string fingerprint = GetSafeOutputString(before.toString(), '*', 8);
  Say(std::string("conf/cakey decrypts to the same plain text (") + fingerprint +
      ") under the new key: " + (same ? "yes" : "NO"));
  summary_.push_back(std::string("secrets:   conf/cakey intact after the key change: ") +
                     (same ? "yes" : "NO"));
  if (!same) failed_ = true;
}

void Demo::Summary() {
  Heading("summary");
  for (const std::string& s : summary_) std::cout << "  " << s << "\n";
  std::cout << (failed_ ? "demo: some steps did not show what they should\n"
                        : "demo: every step worked\n")
            << std::flush;
}

int Demo::Run() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    std::cerr << "bkctl demo: cannot find its own executable\n";
    return 1;
  }
  self_.assign(exe, static_cast<size_t>(n));
  try {
    PrepareRoot();
    StartEtcd();
    RunAgents();
    RunDispatch();
    RunLunQuery();
    RunPolicies();
    RunKeyChange();
    Summary();
  } catch (const std::exception& e) {
    std::cerr << "bkctl demo: " << e.what() << "\n";
    failed_ = true;
  }
  Cleanup();
  if (options_.keep && !root_.empty()) std::cout << "installation root kept: " << root_ << "\n";
  return failed_ ? 1 : 0;
}

}  // namespace

void AddDemoCommand(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* cmd = app.add_subcommand("demo", "Run the end-to-end tour of bkcore on loopback");
  cmd->add_option("--port", options->port,
                  "port of the demo's node agents (default: a free one below the ephemeral "
                  "range)")
      ->transform(StrictInteger(1, 65535));
  cmd->add_flag("--keep", options->keep, "keep the temporary installation root");
  cmd->callback([options, &ctx] {
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Demo demo(*options);
    ctx.exitCode = demo.Run();
  });
}

}  // namespace cli
}  // namespace bk
