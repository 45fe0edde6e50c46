#include "tests/cluster/netns_cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace bk {
namespace test {
namespace {

const char kNetnsDir[] = "/run/netns";
const char kSubnet[] = "10.213.77.";
const char kNamePrefix[] = "bkc";
// The hardware address Cut pins neighbours to: locally administered, and
// never one of a veth the cluster made (the kernel draws those at random).
const char kNowhereMac[] = "02:00:00:00:00:01";

// Runs `ip args...`, its output discarded; false with its exit status in
// `error` on failure.
bool RunIp(const std::vector<std::string>& args, std::string* error) {
  const std::string ip = IpTool();
  if (ip.empty()) {
    *error = "iproute2's ip is not installed";
    return false;
  }
  std::vector<std::string> argv = {ip};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(&a[0]);
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, ip.c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  if (rc != 0) {
    *error = line + ": " + std::strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = line + " failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

bool RunIp(const std::vector<std::string>& args) {
  std::string ignored;
  return RunIp(args, &ignored);
}

// Kills every process still in namespace `ns` and deletes it.
void RemoveNamespace(const std::string& ns) {
  // A process is in `ns` when its network namespace is the one bound at
  // /run/netns/<ns>.
  struct stat target;
  const std::string bound = std::string(kNetnsDir) + "/" + ns;
  if (::stat(bound.c_str(), &target) == 0) {
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == ::getpid()) continue;
        struct stat st;
        const std::string path = std::string("/proc/") + e->d_name + "/ns/net";
        if (::stat(path.c_str(), &st) == 0 && st.st_ino == target.st_ino &&
            st.st_dev == target.st_dev) {
          ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
      }
      ::closedir(proc);
    }
  }
  RunIp({"netns", "delete", ns});
}

// Namespaces left behind by runs whose process is gone.
void SweepLeftovers() {
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + std::strlen(kNamePrefix), &end, 10);
    if (pid <= 0 || *end != '-') continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& ns : stale) RemoveNamespace(ns);
}

constexpr char kSetsid[] = "/usr/bin/setsid";

// What a SIGINT, SIGTERM or SIGHUP handler must undo when the run is
// interrupted (a trap): the cluster's processes and namespaces, kept in fixed
// storage so that the handler only reads memory and makes async-signal-safe
// calls (waitpid, kill, fork, execve). One cluster at a time.
constexpr int kMaxEntries = 512;
struct Trap {
  char ip[64] = {};
  char names[kMaxEntries][64] = {};
  std::atomic<int> names_count{0};
  pid_t pids[kMaxEntries] = {};
  std::atomic<int> pids_count{0};
};
Trap g_trap;
const int kTrappedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int sig) {
  for (int i = 0; i < g_trap.pids_count.load(); ++i) {
    int status;
    // Only children not reaped yet: their pid cannot belong to anyone else.
    if (::waitpid(g_trap.pids[i], &status, WNOHANG) == 0) ::kill(g_trap.pids[i], SIGKILL);
  }
  for (int i = g_trap.names_count.load() - 1; i >= 0; --i) {
    char netns[] = "netns";
    char del[] = "delete";
    char* argv[] = {g_trap.ip, netns, del, g_trap.names[i], nullptr};
    char* envp[] = {nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(g_trap.ip, argv, envp);
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void TrapNamespace(const std::string& ns) {
  int n = g_trap.names_count.load();
  if (n >= kMaxEntries || ns.size() >= sizeof(g_trap.names[0])) return;
  std::strcpy(g_trap.names[n], ns.c_str());
  g_trap.names_count.store(n + 1);
}

void TrapProcess(pid_t pid) {
  int n = g_trap.pids_count.load();
  if (n >= kMaxEntries) return;
  g_trap.pids[n] = pid;
  g_trap.pids_count.store(n + 1);
}

void ArmTrap() {
  const std::string ip = IpTool();
  if (ip.size() >= sizeof(g_trap.ip)) return;
  std::strcpy(g_trap.ip, ip.c_str());
  g_trap.names_count.store(0);
  g_trap.pids_count.store(0);
  for (int sig : kTrappedSignals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_DFL) continue;  // the program handles it itself
    struct sigaction act {};
    act.sa_handler = OnInterrupt;
    ::sigaction(sig, &act, nullptr);
  }
}

void DisarmTrap() {
  g_trap.names_count.store(0);
  g_trap.pids_count.store(0);
  for (int sig : kTrappedSignals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == OnInterrupt) ::signal(sig, SIG_DFL);
  }
}

}  // namespace

std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::string();
}

std::string NetnsCluster::Unavailable() {
  if (::geteuid() != 0) return "not running as root (needs CAP_NET_ADMIN and CAP_SYS_ADMIN)";
  if (IpTool().empty()) return "iproute2's ip is not installed";
  // A namespace of our own, made and removed again, proves the rest.
  const std::string probe = kNamePrefix + std::to_string(::getpid()) + "-probe";
  std::string error;
  if (!RunIp({"netns", "add", probe}, &error)) return "cannot create network namespaces: " + error;
  RunIp({"netns", "delete", probe});
  return std::string();
}

NetnsCluster::NetnsCluster(int hosts, std::string prefix)
    : hosts_(hosts), prefix_(std::move(prefix)) {}

std::unique_ptr<NetnsCluster> NetnsCluster::Create(int hosts, std::string* error) {
  if (hosts < 1 || hosts > 200) {
    *error = "hosts must be 1..200";
    return nullptr;
  }
  SweepLeftovers();
  std::unique_ptr<NetnsCluster> cluster(
      new NetnsCluster(hosts, kNamePrefix + std::to_string(::getpid()) + "-"));
  if (!cluster->Build(error)) return nullptr;  // the destructor removes the rest
  return cluster;
}

std::string NetnsCluster::Ip(int host) { return kSubnet + std::to_string(10 + host); }

std::string NetnsCluster::Namespace(int host) const { return prefix_ + "h" + std::to_string(host); }

bool NetnsCluster::Build(std::string* error) {
  ArmTrap();
  const std::string sw = prefix_ + "sw";
  if (!RunIp({"netns", "add", sw}, error)) return false;
  created_.push_back(sw);
  TrapNamespace(sw);
  for (const char* bridge : {"br0", "br1"}) {
    if (!RunIp({"-n", sw, "link", "add", bridge, "type", "bridge"}, error) ||
        !RunIp({"-n", sw, "link", "set", bridge, "up"}, error)) {
      return false;
    }
  }
  for (int h = 0; h <= hosts_; ++h) {
    const std::string ns = Namespace(h);
    const std::string port = "p" + std::to_string(h);
    if (!RunIp({"netns", "add", ns}, error)) return false;
    created_.push_back(ns);
    TrapNamespace(ns);
    if (!RunIp(
            {"link", "add", port, "netns", sw, "type", "veth", "peer", "name", "eth0", "netns", ns},
            error) ||
        !RunIp({"-n", sw, "link", "set", port, "master", "br0", "up"}, error) ||
        !RunIp({"-n", ns, "addr", "add", Ip(h) + "/24", "dev", "eth0"}, error) ||
        !RunIp({"-n", ns, "link", "set", "eth0", "up"}, error) ||
        !RunIp({"-n", ns, "link", "set", "lo", "up"}, error)) {
      return false;
    }
  }
  return true;
}

NetnsCluster::~NetnsCluster() { TearDown(); }

void NetnsCluster::TearDown() {
  for (auto& child : children_) {
    if (child->running()) ::kill(child->pid(), SIGCONT);  // a stopped one cannot end
    child->Stop(1000);
  }
  children_.clear();
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) RemoveNamespace(*it);
  created_.clear();
  DisarmTrap();
}

bool NetnsCluster::EnterControlHost(std::string* error) {
  const std::string path = std::string(kNetnsDir) + "/" + Namespace(0);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    *error = std::string("setns: ") + std::strerror(saved);
    return false;
  }
  return true;
}

bool NetnsCluster::SetLink(int host, bool up, std::string* error) {
  return RunIp(
      {"-n", prefix_ + "sw", "link", "set", "p" + std::to_string(host), up ? "up" : "down"}, error);
}

bool NetnsCluster::Partition(const std::vector<int>& hosts, std::string* error) {
  for (int h : hosts) {
    if (!RunIp({"-n", prefix_ + "sw", "link", "set", "p" + std::to_string(h), "master", "br1"},
               error)) {
      return false;
    }
  }
  return true;
}

bool NetnsCluster::Heal(std::string* error) {
  for (int h = 0; h <= hosts_; ++h) {
    if (!RunIp({"-n", prefix_ + "sw", "link", "set", "p" + std::to_string(h), "master", "br0"},
               error)) {
      return false;
    }
  }
  return true;
}

bool NetnsCluster::Cut(int host, const std::vector<int>& others, std::string* error) {
  return Pin(host, others, true, error);
}

bool NetnsCluster::Uncut(int host, const std::vector<int>& others, std::string* error) {
  return Pin(host, others, false, error);
}

bool NetnsCluster::Pin(int host, const std::vector<int>& others, bool pin, std::string* error) {
  for (int other : others) {
    for (auto [from, to] : {std::pair<int, int>{host, other}, std::pair<int, int>{other, host}}) {
      // Pinned in any case, so that unpinning has an entry to delete.
      if (!RunIp({"-n", Namespace(from), "neigh", "replace", Ip(to), "lladdr", kNowhereMac, "dev",
                  "eth0", "nud", "permanent"},
                 error) ||
          (!pin && !RunIp({"-n", Namespace(from), "neigh", "del", Ip(to), "dev", "eth0"}, error))) {
        return false;
      }
    }
  }
  return true;
}

cli::ChildProcess* NetnsCluster::Spawn(int host, const std::vector<std::string>& argv,
                                       const std::string& stderrPath, std::string* error,
                                       bool mergeStderr) {
  // Each process in a session of its own: a test stops processes (SIGSTOP),
  // and if the shell that started the run exits meanwhile, the kernel sends
  // SIGHUP and SIGCONT to every stopped process of the run's process group,
  // which would end the fault early. (setsid execs in place: the pid stays.)
  std::vector<std::string> full;
  if (::access(kSetsid, X_OK) == 0) full.push_back(kSetsid);
  full.insert(full.end(), {IpTool(), "netns", "exec", Namespace(host)});
  full.insert(full.end(), argv.begin(), argv.end());
  auto child = std::make_unique<cli::ChildProcess>();
  if (mergeStderr) child->MergeStderrIntoStdout();
  if (const Status started = child->Start(full, stderrPath); !started.ok()) {
    *error = started.message();
    return nullptr;
  }
  TrapProcess(child->pid());
  children_.push_back(std::move(child));
  return children_.back().get();
}

}  // namespace test
}  // namespace bk
