// bkctl demo: the end-to-end tour of bkcore on loopback.
//
//   bkctl demo [--port P] [--keep]
//
// Everything runs in a temporary installation root (removed at the end unless
// --keep) and on loopback addresses 127.0.0.2 to 127.0.0.5. The tour runs the
// real sub-commands of bkctl as child processes, printing each command line
// before its output, so every step can be repeated by hand:
//   1. four node agents (`bkctl node serve`), one with a WWN table;
//   2. `bkctl dispatch` for a few passes while one agent restarts (new
//      session) and another stops, and the dispatcher follows both;
//   3. `bkctl lun-wwn` against the agent with the WWN table;
//   4. `bkctl expire`, `bkctl days` and `bkctl window` on sample policies;
//   5. sample secrets and history records, a key rotation and the key change
//      (`bkctl rekey`) with its status before and after, and a check that a
//      secret still decrypts to the same plain text;
//   6. a summary. Every child is stopped on the way out, also after a failure
//      or Ctrl-C (the agents also die with the demo: PR_SET_PDEATHSIG).
// Exit 0 when every step did what it shows, 1 otherwise.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/comm/node_address.h"
#include "platform/fs/atomic_file.h"
#include "platform/log/safe_output.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/file_utility.h"
#include "tools/bkctl/child_process.h"
#include "tools/bkctl/commands.h"
#include "tools/bkctl/strict_number.h"

namespace bk {
namespace cli {
namespace {

namespace fs = std::filesystem;

// Set only by OnSignal and read by CheckInterrupted and the dispatch loop; atomic so the handler's
// store is seen by the main thread.
std::atomic<bool> g_interrupted{false};

// The handler only records the signal, so the running child goes on and the tour stops at the next
// CheckInterrupted, which lets Cleanup stop the agents.
void OnSignal(int) { g_interrupted.store(true); }

struct DemoOptions {
  int port = kDefaultNodePort;
  bool keep = false;
};

struct AgentSpec {
  std::string ip;
  std::string name;
  bool wwnTable;
};

// The order matters: index 0 is the only agent with a WWN table (used by RunLunQuery), index 1 is
// restarted and index 2 stopped in RunDispatch; agents_ and Cleanup assume exactly these four
// entries.
const AgentSpec kAgents[] = {
    {"127.0.0.2", "nodeA", true},
    {"127.0.0.3", "nodeB", false},
    {"127.0.0.4", "nodeC", false},
    {"127.0.0.5", "nodeD", false},
};
// These must equal kAgents[1].ip and kAgents[2].ip: RunDispatch stops agents by index but judges
// the result by these addresses.
const char kRestarted[] = "127.0.0.3";
const char kDeparted[] = "127.0.0.4";
const char kLun[] = "2:0:0:1";
// The first WWN on the kLun row of the table written in PrepareRoot; RunLunQuery expects exactly
// this text as the query's last output line.
const char kWwn[] = "0x600508b1001c4d5e";

// Thrown by any step to abort the tour; Run catches it as std::exception, reports it and marks the
// run failed.
class DemoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one of the tour's sample files, every step checked.
void WriteSample(const std::string& path, const std::string& text) {
  std::string error;
  if (!WriteFileAtomically(path, text, ReplaceOptions{0644, false}, &error))
    throw DemoFailure(error);
}

class Demo {
 public:
  // The destructor also runs Cleanup, so agents are stopped even if the object goes away without
  // Run reaching its own Cleanup; a second Cleanup finds empty slots and nothing left to stop.
  explicit Demo(const DemoOptions& options) : options_(options) {}
  ~Demo() { Cleanup(); }

  int Run();

 private:
  std::string Self() const { return self_; }
  void Heading(const std::string& text) { std::cout << "\n== " << text << "\n" << std::flush; }
  void Say(const std::string& text) { std::cout << "-- " << text << "\n" << std::flush; }
  void CheckInterrupted() {
    if (g_interrupted.load()) throw DemoFailure("interrupted");
  }
  // Puts this executable's path in front as argument 0; the echoed command lines print from index
  // 1 onward after "$ bkctl".
  std::vector<std::string> Bkctl(std::vector<std::string> args) const {
    args.insert(args.begin(), self_);
    return args;
  }
  // Runs a bkctl sub-command to its end, echoing its output; returns its
  // output lines and exit code.
  int Step(const std::vector<std::string>& args, std::vector<std::string>* lines = nullptr);
  void StartAgent(size_t index);
  void StopAgent(size_t index);
  void Cleanup();

  void PrepareRoot();
  void RunDispatch();
  void RunLunQuery();
  void RunPolicies();
  void RunKeyChange();
  void Summary();

  const DemoOptions options_;
  std::string self_;
  std::string root_;
  std::unique_ptr<ChildProcess> agents_[4];
  std::vector<std::string> summary_;
  bool failed_ = false;
};

// Checks for an interrupt first, echoes the command, then relays each output line (passing 120 *
// 1000 ms to ReadLine) until the child's output ends. A non-zero exit is printed and returned, not
// thrown: each caller decides whether it is fatal.
int Demo::Step(const std::vector<std::string>& args, std::vector<std::string>* lines) {
  CheckInterrupted();
  std::cout << "$ bkctl";
  for (size_t i = 1; i < args.size(); ++i) std::cout << ' ' << args[i];
  std::cout << "\n" << std::flush;
  ChildProcess child;
  std::string error;
  // All steps share one log file, demo-steps.log, under the root.
  if (!child.Start(args, root_ + "/log/demo-steps.log", &error)) throw DemoFailure(error);
  std::string line;
  while (child.ReadLine(120 * 1000, &line)) {
    std::cout << "  " << line << "\n" << std::flush;
    if (lines) lines->push_back(line);
  }
  int rc = child.Wait();
  if (rc != 0) std::cout << "  (exit " << rc << ")\n";
  return rc;
}

// The agent is kept in agents_ only after it prints a line containing "listening" within 15000 ms;
// otherwise the start throws and the tour ends.
void Demo::StartAgent(size_t index) {
  const AgentSpec& agent = kAgents[index];
  std::vector<std::string> args =
      Bkctl({"node", "serve", "--listen", agent.ip, "--port", std::to_string(options_.port),
             "--register-name", agent.name});
  if (agent.wwnTable) {
    args.push_back("--wwn-table");
    args.push_back(root_ + "/conf/wwn-table");
  }
  auto child = std::make_unique<ChildProcess>();
  std::string error, line;
  if (!child->Start(args, root_ + "/log/" + agent.name + ".log", &error))
    throw DemoFailure("cannot start the agent " + agent.name + ": " + error);
  // The error names the agent's own log file so the cause can be looked up there after a --keep
  // run.
  if (!child->WaitForLine("listening", 15000, &line))
    throw DemoFailure("the agent " + agent.name + " on " + agent.ip + " did not start (see " +
                      root_ + "/log/" + agent.name + ".log)");
  std::cout << "  " << line << "\n" << std::flush;
  agents_[index] = std::move(child);
}

// Works on an empty slot too, so Cleanup can call it for every index, including nodeC after it was
// stopped.
void Demo::StopAgent(size_t index) {
  if (agents_[index]) agents_[index]->Stop();
  agents_[index].reset();
}

// Never throws (remove_all reports through ec), as it also runs from the destructor; with --keep
// the root stays for inspection.
void Demo::Cleanup() {
  for (size_t i = 0; i < 4; ++i) StopAgent(i);
  if (!root_.empty() && !options_.keep) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void Demo::PrepareRoot() {
  Heading("installation root");
  // mkdtemp replaces XXXXXX in place and creates the directory, so root_ exists but is empty,
  // which init accepts.
  char tmpl[] = "/tmp/bkctl-demo-XXXXXX";
  if (!mkdtemp(tmpl)) throw DemoFailure("cannot create a temporary directory");
  root_ = tmpl;
  // `init` wants a root that does not exist yet (or is empty).
  if (Step(Bkctl({"init", "--root", root_})) != 0) throw DemoFailure("init failed");
  // Set in this process so DecryptCakey reads the demo root's conf/cakey rather than another
  // installation's.
  setenv("BKCORE_HOME", root_.c_str(), 1);  // this process decrypts in step 5
  // The table holds a comment header, the kLun row with two WWNs, and an sdb row.
  WriteSample(root_ + "/conf/wwn-table", std::string("# LUN     WWN [WWN...]\n") + kLun + "   " +
                                             kWwn + "  naa.600508b1001c4d5e\n" +
                                             "sdb       0x5000c500a1b2c3d4\n");
}

void Demo::RunDispatch() {
  Heading("1. node agents on loopback");
  // Started one by one; each StartAgent blocks until its agent reports listening.
  for (size_t i = 0; i < 4; ++i) {
    CheckInterrupted();
    StartAgent(i);
  }

  Heading("2. the cluster dispatcher follows a restart and a departure");
  std::string nodes;
  for (const AgentSpec& a : kAgents) nodes += (nodes.empty() ? "" : ",") + a.ip;
  std::vector<std::string> args =
      Bkctl({"dispatch", "--nodes", nodes, "--port", std::to_string(options_.port), "--period",
             "700", "--timeout", "400", "--passes", "9"});
  // Runs the child here instead of through Step because agents must be restarted and stopped while
  // its output is still being read.
  std::cout << "$ bkctl";
  for (size_t i = 1; i < args.size(); ++i) std::cout << ' ' << args[i];
  std::cout << "\n" << std::flush;
  ChildProcess dispatch;
  std::string error;
  if (!dispatch.Start(args, root_ + "/log/dispatch.log", &error)) throw DemoFailure(error);

  // Third column of each table row, per node address; a restart shows as a second distinct value.
  std::map<std::string, std::set<std::string>> sessions;  // node -> masked sessions seen
  std::set<std::string> lastTable, table;
  std::string line;
  bool restarted = false, stopped = false;
  while (dispatch.ReadLine(60 * 1000, &line)) {
    std::cout << "  " << line << "\n" << std::flush;
    std::istringstream row(line);
    std::string ip, name, session;
    row >> ip >> name >> session;
    // Only table rows start with "127."; each is read as address, register name, session.
    if (ip.rfind("127.", 0) == 0) {
      sessions[ip].insert(session);
      table.insert(ip);
    }
    // A pass heading line starts a fresh table; closing lines also start with "pass " but contain
    // "finished".
    if (line.rfind("pass ", 0) == 0 && line.find(" node") != std::string::npos &&
        line.find("finished") == std::string::npos) {
      table.clear();  // a new table starts
    }
    bool passEnd = line.find(" finished") != std::string::npos ||
                   line.find("did not finish") != std::string::npos;
    if (!passEnd) continue;
    // Snapshot at each pass end, so after the loop lastTable holds the rows of the final pass.
    lastTable = table;
    // Reads the number right after "pass ", e.g. "pass 3 finished" gives 3.
    int pass = std::atoi(line.c_str() + 5);
    // The restarted and stopped flags make each action happen once; nothing is changed after a
    // Ctrl-C.
    if (pass == 3 && !restarted && !g_interrupted.load()) {
      Say(std::string("restarting nodeB (") + kRestarted + "): it comes back with a new session");
      StopAgent(1);
      StartAgent(1);
      restarted = true;
    } else if (pass == 5 && !stopped && !g_interrupted.load()) {
      Say(std::string("stopping nodeC (") + kDeparted + "): it leaves the cluster");
      StopAgent(2);
      stopped = true;
    }
  }
  int rc = dispatch.Wait();
  // Checked after Wait so an interrupt reports "interrupted" instead of the child's exit code.
  CheckInterrupted();
  if (rc != 0) throw DemoFailure("bkctl dispatch failed (exit " + std::to_string(rc) + ")");

  // Departure needs the address seen at some point yet absent from the last pass; the count test
  // keeps a node that never answered from counting.
  bool sawRestart = sessions[kRestarted].size() >= 2;
  bool sawDeparture = sessions.count(kDeparted) && !lastTable.count(kDeparted);
  summary_.push_back(std::string("restart:   ") + kRestarted +
                     " came back with a new session: " + (sawRestart ? "followed" : "NOT SEEN"));
  summary_.push_back(std::string("departure: ") + kDeparted +
                     " left the node map: " + (sawDeparture ? "followed" : "NOT SEEN"));
  // A step that did not show its effect marks the run failed but the tour goes on.
  if (!sawRestart || !sawDeparture) failed_ = true;
}

void Demo::RunLunQuery() {
  Heading("3. LUN WWN query to one node");
  std::vector<std::string> out;
  int rc = Step(Bkctl({"lun-wwn", "--node", kAgents[0].ip, "--lun", kLun, "--port",
                       std::to_string(options_.port), "--timeout", "2000"}),
                &out);
  // Passes only when the command succeeded and its last line is exactly kWwn, the first WWN of the
  // row.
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
  // "?" keeps the printed text readable when the time cannot be converted.
  if (!localtime_r(&s, &t)) return "?";
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z", &t);
  return buf;
}

void Demo::RunPolicies() {
  Heading("4. backup policy time");
  // 31 January is chosen because February has no 31st, so one month later cannot fall on the same
  // day number.
  uint64_t created = LocalSeconds(2025, 1, 31, 10, 0);
  Say("retention: a copy made on " + LocalText(created) + " kept for 1 month");
  std::vector<std::string> out;
  int rc = Step(
      Bkctl({"expire", "--created", std::to_string(created), "--unit", "months", "--value", "1"}),
      &out);
  if (rc != 0 || out.empty()) throw DemoFailure("expire failed");
  // The last output line of expire is taken as epoch seconds and shown as local time.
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
  // The from date is today's local "YYYY-MM-DD"; the calendar below takes its first seven
  // characters, "YYYY-MM".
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
  // Windows are minutes of the day: 60-300 is 01:00-05:00, and 1320-120 runs from 22:00 past
  // midnight to 02:00.
  WriteSample(schedule,
              "{\"times_of_day\": [{\"from\": 60, \"to\": 300}, "
              "{\"from\": 1320, \"to\": 120}]}\n");
  // 23:10 today, local time, falls inside the window that crosses midnight.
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

// Decrypts the CA key file in this process; the plain text never leaves it.
bool DecryptCakey(SecString* plain) {
  std::string cipher;
  if (!FileUtility::readConfFromFile("cakey", cipher, true)) return false;
  SecString sealed(cipher);
  bk::wipeString(cipher);
  return SecuritySS::VaultDecryptInfo(sealed, *plain) == 0;
}

void Demo::RunKeyChange() {
  Heading("5. key change: rotate, re-encrypt every stored secret, verify");
  // Taken before the rotation so the result after the key change can be compared with it.
  SecString before;
  if (!DecryptCakey(&before)) throw DemoFailure("cannot decrypt conf/cakey before the key change");
  if (Step(Bkctl({"history", "seed", "--root", root_, "--count", "3000"})) != 0)
    throw DemoFailure("history seed failed");
  if (Step(Bkctl({"key", "rotate", "--root", root_})) != 0) throw DemoFailure("key rotate failed");
  // The status runs only show progress; their exit codes are ignored.
  Step(Bkctl({"rekey", "--root", root_, "--status"}));
  if (Step(Bkctl({"rekey", "--root", root_})) != 0) throw DemoFailure("rekey failed");
  Step(Bkctl({"rekey", "--root", root_, "--status"}));

  SecString after;
  // Decryption must succeed and the sizes match before std::equal compares bytes, so it never
  // reads past either buffer.
  bool same = DecryptCakey(&after) && after.size() == before.size() &&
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

// The children run the same binary through /proc/self/exe; readlink writes no terminating NUL,
// hence the assign with length n.
int Demo::Run() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    std::cerr << "bkctl demo: cannot find its own executable\n";
    return 1;
  }
  self_.assign(exe, static_cast<size_t>(n));
  // Any thrown step ends the tour: later steps and the summary are skipped and the run fails.
  try {
    PrepareRoot();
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
  // The kept root is printed after Cleanup has stopped the agents.
  if (options_.keep && !root_.empty()) std::cout << "installation root kept: " << root_ << "\n";
  return failed_ ? 1 : 0;
}

}  // namespace

void AddDemoCommand(CLI::App& app, Context& ctx) {
  // Held in a shared_ptr so the callback keeps the options alive after this function returns; CLI
  // fills them before the callback runs.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* cmd = app.add_subcommand("demo", "Run the end-to-end tour of bkcore on loopback");
  cmd->add_option("--port", options->port, "port of the demo's node agents")
      ->transform(StrictInteger(1, 65535));
  cmd->add_flag("--keep", options->keep, "keep the temporary installation root");
  cmd->callback([options, &ctx] {
    // The zeroed sigaction has no flags; the handlers replace the default exit so the demo can
    // stop its children and remove the root itself.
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
