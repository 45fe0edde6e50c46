// SimulatedFleet: thousands of node agents on one machine, for the dispatch
// benchmark and the scaling suite. Node i is the loopback address
// 127.10.<i / 250>.<i % 250 + 1>; agent processes (forked at Start, 5,000
// addresses each) run a gRPC server listening on each of their addresses,
// answer as the node agent's "NodeAgent" service does and accept the
// communication layer's keepalive as the node agent does.
//
// Churn: each node's session and whether it is silent live in memory shared
// with the agent processes, so the owner changes them while the fleet runs.
// Restart gives a node a new session (a ping with the old one is answered
// with a session mismatch); a silent node reads requests and never answers
// them (its connection stays up and its gRPC server answers the layer's
// liveness probes, health checks: the request ends by its deadline).
//
// Descriptors: a process may hold only so many; RaiseDescriptorLimit raises
// the calling process's soft limit as far as it may (the hard limit too when
// it is root with the right to). An agent process holds a listener and up to
// two connections per address.
//
// Ownership and threads: Start forks, so call it before this process starts
// gRPC or any thread. The fleet object is the owner's; its members may be
// called from any thread. Destroying it (or Stop) ends the agent processes and
// waits for them. Failures: Start returns null with a reason.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace grpc {
class ByteBuffer;
}

namespace bk {
namespace testing {

// The bytes of a gRPC message (for the fleet's agents and raw clients).
std::string FlattenBuffer(const grpc::ByteBuffer& buffer);

// The address of simulated node `i` (0 <= i < 62,500).
std::string FleetAddress(int i);

// Raises this process's descriptor limit as far as it may.
void RaiseDescriptorLimit();

class SimulatedFleet {
 public:
  // The session every node starts with.
  static const char kSession[];
  // Addresses served by one agent process.
  static const int kNodesPerAgent = 5000;

  // Forks the agent processes serving nodes [0, nodes) on a free port;
  // returns once every one listens.
  static std::unique_ptr<SimulatedFleet> Start(int nodes, std::string* error);
  ~SimulatedFleet();
  SimulatedFleet(const SimulatedFleet&) = delete;
  SimulatedFleet& operator=(const SimulatedFleet&) = delete;

  int port() const { return port_; }
  int size() const { return nodes_; }
  // The session node `i` answers with now.
  std::string Session(int i) const;
  // Gives node `i` a new session; returns it.
  std::string Restart(int i);
  // Makes node `i` silent (true) or answer again (false). A request it held
  // while silent stays unanswered.
  void SetSilent(int i, bool silent);
  // Requests node `i` has read and held unanswered while silent, so far.
  uint32_t Held(int i) const;
  // Ends the agent processes and waits for them (idempotent).
  void Stop();

  // The per-node state shared with the agent processes.
  struct Slot {
    std::atomic<uint32_t> generation{0};  // restarts so far
    std::atomic<uint32_t> silent{0};
    std::atomic<uint32_t> held{0};  // requests read while silent
  };

 private:
  SimulatedFleet() = default;

  int nodes_ = 0;
  int port_ = 0;
  Slot* slots_ = nullptr;  // shared mapping of nodes_ slots
  int hold_ = -1;          // closing it ends the agent processes
  std::vector<pid_t> agents_;
};

// The session of a node after `generation` restarts.
std::string FleetSession(uint32_t generation);

}  // namespace testing
}  // namespace bk
