// Dispatcher failover across network namespaces, each process on a host of
// its own: a three-member etcd cluster (hosts 1..3, mutual TLS), three node
// agents registered in it (hosts 4..6, each keeping a term journal) and three
// `bkctl dispatch --leader-elect` dispatchers (hosts 7..9). The cluster is
// built once for the suite; each case finds the leader, does one thing to it
// and waits for the events that thing causes:
//   - killed (SIGKILL): a standby leads once the lease ends; the killed one is
//     started again and stands by;
//   - paused (SIGSTOP): a standby leads; the paused one, resumed (SIGCONT)
//     after the new leader's commands reached every agent, says it is no
//     longer the leader and stands by;
//   - cut from etcd only (it still reaches the agents): it steps down by its
//     own clock, a standby leads; healed, it stands by;
//   - cut from everything (its link down): the same.
// Each case checks from the agents' side, in their journals, that no command
// of an older term was obeyed after a newer term's first command reached that
// agent, and that the new leader's first command reached an agent within the
// lease TTL plus two pass periods of the fault (a bound from the run's own
// settings, wide for a loaded machine; the figures are printed). At the end,
// with every dispatcher gone, the whole journals are checked once more.
//
// Needs root; without it the suite prints "cluster suite skipped" and is
// reported as skipped. Every process is a child of the cluster object and
// ends with it (see netns_cluster.h).
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/etcd_members.h"
#include "tests/cluster/netns_cluster.h"
#include "tests/support/bkctl_runner.h"

namespace bk {
namespace test {
namespace {

constexpr int kHosts = 9;
const std::vector<int> kEtcdHosts = {1, 2, 3};
const std::vector<int> kAgentHosts = {4, 5, 6};
const std::vector<int> kDispatcherHosts = {7, 8, 9};
constexpr int kTtlS = 5;          // the leader lease (the default)
constexpr int kPeriodMs = 3000;   // between passes
constexpr int kTimeoutMs = 2000;  // of each request: passes never overlap
// The takeover the suite accepts: the lease TTL plus two pass periods.
constexpr int64_t kTakeoverBoundMs = kTtlS * 1000 + 2 * kPeriodMs;
// Upper bound of a wait for what takes a TTL or a few passes (or, at the
// start, the etcd cluster forming).
constexpr int kWaitMs = 60000;
const char kCluster[] = "netns";

std::string Ip(int host) { return NetnsCluster::Ip(host); }
std::string Name(int host) { return "d" + std::to_string(host); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The output lines of the dispatchers (stdout and stderr in one pipe each),
// appended as they come by one reader thread per process; the test waits on
// them.
class Transcript {
 public:
  struct Line {
    int host = 0;
    std::string text;
  };

  void Add(int host, std::string text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(Line{host, std::move(text)});
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

  // The first line at index `from` or later that `match` accepts, waiting
  // for it up to `timeoutMs`; `at` (optional) receives its index.
  bool Wait(size_t from, const std::function<bool(const Line&)>& match, int timeoutMs,
            Line* found = nullptr, size_t* at = nullptr) const {
    std::unique_lock<std::mutex> lock(mu_);
    size_t next = from;
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next])) {
          if (found) *found = lines_[next];
          if (at) *at = next;
          return true;
        }
      }
      return false;
    });
  }

  // A line of `host` from `from` on that contains `text`.
  bool WaitFor(int host, const std::string& text, size_t from, size_t* at = nullptr,
               std::string* found = nullptr) const {
    Line line;
    const bool seen = Wait(
        from,
        [&](const Line& l) { return l.host == host && l.text.find(text) != std::string::npos; },
        kWaitMs, &line, at);
    if (seen && found) *found = line.text;
    return seen;
  }

  // The last `n` lines of `host`, for failure messages.
  std::string Tail(int host, size_t n) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto it = lines_.rbegin(); it != lines_.rend() && out.size() < n; ++it) {
      if (it->host == host) out.push_back(it->text.substr(0, 300));
    }
    std::string text;
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      text += "  " + Name(host) + ": " + *it + "\n";
    return text;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// The term of a pass line (-o json) in which every agent answered, or 0.
uint64_t TermAnsweredByAll(const std::string& text) {
  if (text.empty() || text[0] != '{') return 0;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value pass;
  if (!reader->parse(text.data(), text.data() + text.size(), &pass, nullptr) || !pass.isObject() ||
      !pass["term"].isUInt64() || !pass["nodes"].isArray()) {
    return 0;
  }
  for (int h : kAgentHosts) {
    bool answered = false;
    for (const Json::Value& row : pass["nodes"]) {
      answered = answered || (row["nodeIP"].asString() == Ip(h) &&
                              row["cmdStatus"].asString() == "CMD_RECIEVED_RESPONSE");
    }
    if (!answered) return 0;
  }
  return pass["term"].asUInt64();
}

// One line of an agent's term journal (node/term_journal.h).
struct JournalEntry {
  int64_t ms = 0;  // wall clock
  std::string verdict;
  uint64_t term = 0;
  std::string text;
};

std::vector<JournalEntry> ReadJournal(const std::string& path) {
  std::vector<JournalEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    JournalEntry e;
    e.text = line;
    struct tm utc {};
    int millis = 0;
    char verdict[16] = {};
    unsigned long long term = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ %15s term=%llu", &utc.tm_year,
                    &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis,
                    verdict, &term) != 9) {
      ADD_FAILURE() << path << ": unreadable line: " << line;
      continue;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    e.ms = int64_t{::timegm(&utc)} * 1000 + millis;
    e.verdict = verdict;
    e.term = term;
    entries.push_back(e);
  }
  return entries;
}

// The property the fencing exists for, from the agent's side: once a command
// of some term reached the agent, no command of an older term was obeyed.
::testing::AssertionResult NothingOlderObeyedAfterNewer(const std::vector<JournalEntry>& journal) {
  uint64_t newest = 0;  // the newest term of a command that reached the agent
  size_t commands = 0;
  for (const JournalEntry& e : journal) {
    if (e.verdict == "learned") continue;
    ++commands;
    if (e.verdict == "obeyed" && e.term < newest) {
      return ::testing::AssertionFailure()
             << "a command of term " << e.term << " was obeyed after one of term " << newest
             << " had reached the agent: " << e.text;
    }
    newest = std::max(newest, e.term);
  }
  return ::testing::AssertionSuccess() << commands << " commands in term order";
}

struct Leader {
  int host = 0;
  uint64_t term = 0;
};

// The cluster of the suite and its processes.
class Env {
 public:
  ~Env() {
    KillDispatchers();
    cluster_.reset();  // kills what still runs, removes the namespaces
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  bool Build() {
    std::string error;
    cluster_ = NetnsCluster::Create(kHosts, &error);
    if (!cluster_) {
      ADD_FAILURE() << error;
      return false;
    }
    dir_ = ::testing::TempDir() + "/bk_leader_cluster_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    testing::BkctlRunner runner;
    const testing::BkctlOutcome ca = runner.Run({"tls", "init", "--root", dir_ + "/ca"});
    if (ca.exitCode != 0) {
      ADD_FAILURE() << ca.err;
      return false;
    }
    for (int h = 1; h <= kHosts; ++h) {
      const testing::BkctlOutcome o = runner.Run(
          {"tls", "issue", "--root", dir_ + "/ca", "--node", Ip(h), "--out", CertDir(h)});
      if (o.exitCode != 0) {
        ADD_FAILURE() << o.err;
        return false;
      }
    }
    for (int h : kEtcdHosts) {
      const auto argv =
          EtcdMemberArgv(h, kEtcdHosts, dir_ + "/etcd" + std::to_string(h), CertDir(h));
      if (!cluster_->Spawn(h, argv, LogOf("etcd" + std::to_string(h)), &error)) {
        ADD_FAILURE() << error;
        return false;
      }
    }
    for (int h : kAgentHosts) {
      if (!StartAgent(h)) return false;
    }
    for (int h : kDispatcherHosts) {
      if (!StartDispatcher(h)) return false;
    }
    return true;
  }

  // Waits for a pass, reported after line `from`, of a leader of a term
  // above `above` that every agent answered.
  bool WaitSteadyLeader(size_t from, uint64_t above, Leader* leader) const {
    Transcript::Line line;
    if (!transcript_.Wait(
            from, [&](const Transcript::Line& l) { return TermAnsweredByAll(l.text) > above; },
            kWaitMs, &line)) {
      return false;
    }
    leader->host = line.host;
    leader->term = TermAnsweredByAll(line.text);
    return true;
  }

  bool StartDispatcher(int host) {
    // Library records go to a file of their own, so that the pipe holds
    // bkctl's lines only.
    const std::vector<std::string> argv = {"/usr/bin/env",
                                           "-u",
                                           "BKCORE_LOG_LEVEL",
                                           "BKCORE_LOG_FILE=" + LogOf(Name(host)),
                                           testing::BkctlPath(),
                                           "dispatch",
                                           "--members",
                                           EtcdMembersUrl(kEtcdHosts),
                                           "--cluster",
                                           kCluster,
                                           "--tls-dir",
                                           CertDir(host),
                                           "--leader-elect",
                                           "--lease-ttl",
                                           std::to_string(kTtlS),
                                           "--candidate",
                                           Name(host),
                                           "--period",
                                           std::to_string(kPeriodMs),
                                           "--timeout",
                                           std::to_string(kTimeoutMs),
                                           "-o",
                                           "json"};
    std::string error;
    cli::ChildProcess* child = cluster_->Spawn(host, argv, std::string(), &error, true);
    if (!child) {
      ADD_FAILURE() << error;
      return false;
    }
    Dispatcher& d = dispatchers_[host];
    d.process = child;
    d.reader = std::thread([this, host, child] {
      std::string line;
      while (!child->eof()) {
        if (child->ReadLine(kWaitMs, &line)) transcript_.Add(host, line);
      }
    });
    return true;
  }

  // SIGKILL, and the process reaped.
  void KillDispatcher(int host) { StopReader(host, true); }
  void KillDispatchers() {
    for (int h : kDispatcherHosts) StopReader(h, true);
  }

  void Signal(int host, int signal) {
    const Dispatcher& d = dispatchers_.at(host);
    ASSERT_NE(d.process, nullptr);
    ::kill(d.process->pid(), signal);
  }

  // `bkctl node identify` of the agent of `agent` from host `from`: its exit status.
  int Identify(int from, int agent) {
    std::string error;
    cli::ChildProcess* child =
        cluster_->Spawn(from,
                        {testing::BkctlPath(), "node", "identify", "--node", Ip(agent), "--tls-dir",
                         CertDir(from), "--timeout", std::to_string(kTimeoutMs)},
                        LogOf("identify"), &error);
    if (!child) {
      ADD_FAILURE() << error;
      return -1;
    }
    return child->Wait();
  }

  NetnsCluster& cluster() { return *cluster_; }
  const Transcript& transcript() const { return transcript_; }
  std::string JournalOf(int host) const { return dir_ + "/journal" + std::to_string(host); }

 private:
  struct Dispatcher {
    cli::ChildProcess* process = nullptr;
    std::thread reader;
  };

  std::string CertDir(int host) const { return dir_ + "/cert" + std::to_string(host); }
  std::string LogOf(const std::string& name) const { return dir_ + "/" + name + ".log"; }

  bool StartAgent(int host) {
    const std::vector<std::string> argv = {
        testing::BkctlPath(), "node",      "serve",
        "--listen",           Ip(host),    "--tls-dir",
        CertDir(host),        "--members", EtcdMembersUrl(kEtcdHosts),
        "--cluster",          kCluster,    "--term-journal",
        JournalOf(host)};
    std::string error;
    const std::string log = LogOf("agent" + std::to_string(host));
    cli::ChildProcess* agent = cluster_->Spawn(host, argv, log, &error);
    if (!agent) {
      ADD_FAILURE() << error;
      return false;
    }
    if (!agent->WaitForLine("node agent listening on", kWaitMs, nullptr)) {
      ADD_FAILURE() << "agent of host " << host << " did not start: " << testing::ReadText(log);
      return false;
    }
    return true;
  }

  // Ends the dispatcher of `host` (resumed first, should it be stopped) and
  // its reader.
  void StopReader(int host, bool kill) {
    auto it = dispatchers_.find(host);
    if (it == dispatchers_.end() || it->second.process == nullptr) return;
    Dispatcher& d = it->second;
    if (kill && d.process->running()) {
      ::kill(d.process->pid(), SIGKILL);
      ::kill(d.process->pid(), SIGCONT);
    }
    if (d.reader.joinable()) d.reader.join();  // the pipe ends with the process
    d.process->Wait();
    d.process = nullptr;
  }

  std::unique_ptr<NetnsCluster> cluster_;
  std::string dir_;
  Transcript transcript_;
  std::map<int, Dispatcher> dispatchers_;
};

// What one case does to the leader, and how it ends the fault once the new
// leader's commands reached every agent.
struct Fault {
  const char* name;
  std::function<void(Env&, int host)> apply;
  // Ends the fault and waits until the old leader stands by again; `fromLine`
  // is the transcript's size when the fault was applied.
  std::function<void(Env&, int host, size_t fromLine)> settle;
};

class LeaderClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipped_ = NetnsCluster::Unavailable();
    if (!skipped_.empty()) {
      std::cout << "cluster suite skipped: " << skipped_ << std::endl;
      return;
    }
    env_ = new Env();
    if (!env_->Build()) {
      delete env_;
      env_ = nullptr;
    }
  }

  static void TearDownTestSuite() {
    if (env_) {
      // Once no dispatcher runs, whatever any of them sent has arrived or
      // never will: the whole journals, also what came after a case looked.
      env_->KillDispatchers();
      for (int h : kAgentHosts) {
        EXPECT_TRUE(NothingOlderObeyedAfterNewer(ReadJournal(env_->JournalOf(h))))
            << "agent of host " << h;
      }
    }
    delete env_;
    env_ = nullptr;
  }

  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_NE(env_, nullptr) << "the cluster was not built";
  }

  // Finds the leader, applies `fault` to it, waits for a new leader whose
  // commands every agent answered, ends the fault, and checks the journals.
  static void Failover(const Fault& fault) {
    Env& env = *env_;
    const Transcript& t = env.transcript();
    // A pass of an earlier case's new leader (or a later one), not a late
    // report of a leader deposed before.
    Leader old;
    ASSERT_TRUE(env.WaitSteadyLeader(t.Size(), lastTerm_ == 0 ? 0 : lastTerm_ - 1, &old))
        << "no leader that every agent answered";
    const size_t faultLine = t.Size();
    const int64_t faultMs = WallMs();
    fault.apply(env, old.host);
    if (::testing::Test::HasFatalFailure()) return;
    Leader next;
    ASSERT_TRUE(env.WaitSteadyLeader(faultLine, old.term, &next))
        << fault.name << ": no new leader that every agent answered\n"
        << [&] {
             std::string tails;
             for (int h : kDispatcherHosts) tails += t.Tail(h, 8);
             return tails;
           }();
    EXPECT_NE(next.host, old.host);
    lastTerm_ = next.term;
    fault.settle(env, old.host, faultLine);

    // From the agents' side.
    int64_t first = INT64_MAX;  // the new term's first command at any agent
    std::string perAgent;
    int oldAfterFault = 0;  // the old term's commands obeyed after the fault
    int refused = 0;
    int64_t learned = INT64_MAX;  // the new term, first learned from etcd by an agent
    for (int h : kAgentHosts) {
      const std::vector<JournalEntry> journal = ReadJournal(env.JournalOf(h));
      EXPECT_TRUE(NothingOlderObeyedAfterNewer(journal)) << "agent of host " << h;
      int64_t firstHere = 0;
      for (const JournalEntry& e : journal) {
        if (e.verdict == "obeyed" && e.term == next.term && firstHere == 0) firstHere = e.ms;
        if (e.verdict == "obeyed" && e.term == old.term && e.ms >= faultMs) ++oldAfterFault;
        if (e.verdict == "refused" && e.ms >= faultMs) ++refused;
        if (e.verdict == "learned" && e.term == next.term) learned = std::min(learned, e.ms);
      }
      EXPECT_NE(firstHere, 0) << "agent of host " << h << " obeyed no command of term "
                              << next.term;
      if (firstHere == 0) continue;
      first = std::min(first, firstHere);
      perAgent += (perAgent.empty() ? "" : " ") + std::to_string(firstHere - faultMs);
    }
    ASSERT_NE(first, INT64_MAX);
    const int64_t takeoverMs = first - faultMs;
    EXPECT_LE(takeoverMs, kTakeoverBoundMs)
        << fault.name << ": the new leader's first command came " << takeoverMs
        << " ms after the fault (lease TTL " << kTtlS << " s, pass period " << kPeriodMs << " ms)";
    std::cout << fault.name << ": " << Name(old.host) << " (term " << old.term << ") -> "
              << Name(next.host) << " (term " << next.term << "): first command of the new term "
              << takeoverMs << " ms after the fault (" << perAgent << " ms at the agents; bound "
              << kTakeoverBoundMs << " ms = TTL + 2 periods); learned from etcd after "
              << (learned == INT64_MAX ? std::string("-") : std::to_string(learned - faultMs))
              << " ms; old term obeyed after the fault: " << oldAfterFault
              << "; refused after the fault: " << refused << std::endl;
  }

  // The old leader, running again, says it lost and stands by.
  static void WaitStandingBy(Env& env, int host, size_t from) {
    EXPECT_TRUE(env.transcript().WaitFor(host, "bkctl: standing by: the leader is", from))
        << Name(host) << " does not stand by\n"
        << env.transcript().Tail(host, 8);
  }
  static void WaitLost(Env& env, int host, size_t from, size_t* at, std::string* line = nullptr) {
    EXPECT_TRUE(env.transcript().WaitFor(host, "bkctl: no longer the leader (", from, at, line))
        << Name(host) << " never said it lost the leadership\n"
        << env.transcript().Tail(host, 8);
  }
  // A leader cut off steps down by its own clock: before its lease can end,
  // so before any newer term exists that a node could refuse it for.
  static void WaitLostByItsClock(Env& env, int host, size_t from, size_t* at) {
    std::string line;
    WaitLost(env, host, from, at, &line);
    EXPECT_NE(line.find("no keep-alive got through"), std::string::npos) << line;
  }

  static std::string skipped_;
  static Env* env_;
  static uint64_t lastTerm_;  // of the latest leader a case saw take over
};

std::string LeaderClusterTest::skipped_;
Env* LeaderClusterTest::env_ = nullptr;
uint64_t LeaderClusterTest::lastTerm_ = 0;

TEST_F(LeaderClusterTest, AKilledLeaderIsReplacedOnceItsLeaseEnds) {
  Failover({"killed (SIGKILL)", [](Env& env, int host) { env.KillDispatcher(host); },
            [](Env& env, int host, size_t) {
              const size_t from = env.transcript().Size();
              ASSERT_TRUE(env.StartDispatcher(host));
              WaitStandingBy(env, host, from);
            }});
}

TEST_F(LeaderClusterTest, APausedLeaderStepsDownByItsOwnClockAndSendsNothingOnResuming) {
  Failover({"paused (SIGSTOP)", [](Env& env, int host) { env.Signal(host, SIGSTOP); },
            [](Env& env, int host, size_t fromLine) {
              env.Signal(host, SIGCONT);
              size_t lost = fromLine;
              WaitLost(env, host, fromLine, &lost);
              WaitStandingBy(env, host, lost);
            }});
}

TEST_F(LeaderClusterTest, ALeaderCutFromEtcdStepsDownThoughItStillReachesTheAgents) {
  Failover({"cut from etcd",
            [](Env& env, int host) {
              std::string error;
              ASSERT_TRUE(env.cluster().Cut(host, kEtcdHosts, &error)) << error;
            },
            [](Env& env, int host, size_t fromLine) {
              size_t lost = fromLine;
              WaitLostByItsClock(env, host, fromLine, &lost);
              // The cut is from etcd only: the agents answer the old
              // leader's host all along.
              for (int agent : kAgentHosts) EXPECT_EQ(env.Identify(host, agent), 0) << agent;
              std::string error;
              ASSERT_TRUE(env.cluster().Uncut(host, kEtcdHosts, &error)) << error;
              WaitStandingBy(env, host, lost);
            }});
}

TEST_F(LeaderClusterTest, ALeaderCutFromEverythingStepsDownAndStandsByWhenHealed) {
  Failover({"cut from everything",
            [](Env& env, int host) {
              std::string error;
              ASSERT_TRUE(env.cluster().SetLink(host, false, &error)) << error;
            },
            [](Env& env, int host, size_t fromLine) {
              size_t lost = fromLine;
              WaitLostByItsClock(env, host, fromLine, &lost);
              std::string error;
              ASSERT_TRUE(env.cluster().SetLink(host, true, &error)) << error;
              WaitStandingBy(env, host, lost);
            }});
}

}  // namespace
}  // namespace test
}  // namespace bk
