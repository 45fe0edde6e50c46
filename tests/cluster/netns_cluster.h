// NetnsCluster: a cluster of hosts on one machine, each host a network
// namespace, for the multi-host suites and benchmarks.
//
// Layout. One namespace holds the switch: a bridge "br0" (and "br1", the far
// side of a partition); every host namespace has one link "eth0", the end of
// a veth pair whose other end "p<host>" is a port of the switch, and the
// address 10.213.77.<10 + host>/24. Host 0 is the control host (where the
// dispatcher or the benchmark runs); hosts 1..K run node agents. No link
// leaves these namespaces and none has a route anywhere else, so traffic
// can only ever reach the hosts this object created, whatever the test
// sends; parallel runs use their own namespaces and never meet.
//
// Names: "bkc<pid>-sw" and "bkc<pid>-h<host>". Teardown, whatever ends the
// run: the destructor; a trap on SIGINT, SIGTERM and SIGHUP (unless the
// program handles them itself) that kills the cluster's processes, deletes
// its namespaces and lets the signal end the process; and, for a run killed
// outright (SIGKILL, a crash), Create, which removes namespaces named after a
// process that no longer exists, killing what still runs in them, before
// building its own.
//
// Faults, with iproute2 only (the kernel has no netem here): SetLink(h,
// false) takes the host's switch port down, so its packets vanish in both
// directions (silence, not refusal); Partition moves the given hosts' ports
// to the second bridge, so they reach each other but nobody else, and Heal
// moves every port back. Cut(h, others) silences the traffic between host h
// and the given hosts only, leaving the rest of h's links as they are: each
// side's neighbour entry of the other is pinned to a hardware address no
// host has, so their frames are flooded by the bridge and dropped by every
// host (silence, not refusal); Uncut removes the pins and the hosts resolve
// each other again. Process faults act on the processes Spawn started:
// SIGKILL, SIGSTOP/SIGCONT through Signal.
//
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN); Unavailable() says why a
// cluster cannot be built. Ownership: the object owns its namespaces and the
// processes it spawned; the destructor kills the processes (resuming stopped
// ones) and deletes every namespace. One thread uses an object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/bkctl/demo/child_process.h"

namespace bk {
namespace test {

class NetnsCluster {
 public:
  // Why no cluster can be built on this machine (not root, no `ip`, no
  // network namespaces), or empty when one can.
  static std::string Unavailable();

  // A cluster of the control host and `hosts` agent hosts, links up; null
  // with a message in `error` on failure (what was built is removed again).
  static std::unique_ptr<NetnsCluster> Create(int hosts, std::string* error);
  ~NetnsCluster();
  NetnsCluster(const NetnsCluster&) = delete;
  NetnsCluster& operator=(const NetnsCluster&) = delete;

  int hosts() const { return hosts_; }  // agent hosts: 1..hosts()
  static std::string Ip(int host);
  std::string Namespace(int host) const;

  // Moves the calling thread into the control host's namespace. Call it on
  // the main thread before any other thread (gRPC's included) is started:
  // threads inherit the namespace of the thread that creates them.
  bool EnterControlHost(std::string* error);

  // Link and partition faults (see above). False with `error` when `ip` failed.
  bool SetLink(int host, bool up, std::string* error);
  bool Partition(const std::vector<int>& hosts, std::string* error);
  bool Heal(std::string* error);
  bool Cut(int host, const std::vector<int>& others, std::string* error);
  bool Uncut(int host, const std::vector<int>& others, std::string* error);

  // Starts argv (argv[0] an absolute path) in the host's namespace with its
  // stdout piped to the returned process; stderr goes to `stderrPath` when
  // given, or into the same pipe with `mergeStderr`. The process is killed
  // with the cluster at the latest.
  cli::ChildProcess* Spawn(int host, const std::vector<std::string>& argv,
                           const std::string& stderrPath, std::string* error,
                           bool mergeStderr = false);

 private:
  NetnsCluster(int hosts, std::string prefix);
  bool Build(std::string* error);
  bool Pin(int host, const std::vector<int>& others, bool pin, std::string* error);
  void TearDown();

  const int hosts_;
  const std::string prefix_;
  std::vector<std::string> created_;  // namespaces made so far
  std::vector<std::unique_ptr<cli::ChildProcess>> children_;
};

// The absolute path of iproute2's `ip`, or empty.
std::string IpTool();

}  // namespace test
}  // namespace bk
