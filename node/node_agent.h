// NodeAgent: the gRPC server of a cluster node, hosting NodeServices by name.
//
// The agent listens on one IP and port (every node of a cluster on the same
// port, see node_address.h). A call to "/bkcore.<name>/Call" reaches the
// service hosted under <name>: the request bytes are parsed as a
// BasicCommand and the service's reply BasicCommand is serialized back. A
// request that does not parse is answered with resultCode 1; a method of
// another shape or an unhosted name gets gRPC UNIMPLEMENTED (which the client
// layer reports as RESUME_TIMEOUT).
//
// Every Start draws a fresh random session identifier (128 bits from the
// OpenSSL generator, hex); the agent always hosts the "NodeAgent" service
// (node_agent_service.h: ping and identify, the membership source of the
// clients) and, when asked, the "BackupNodeManager" LUN WWN service. More
// services may be added before Start (one added as "NodeAgent" replaces the
// agent's own).
//
// For tests the agent can delay every answer by a number of milliseconds or
// drop every answer (never reply; the caller's deadline ends the call), so
// time-outs are reproducible. With mutual TLS the agent presents its node
// certificate and refuses peers without a client certificate signed by the
// configured CA; ReloadTls replaces the certificate and key it presents to
// connections that start afterwards (those already open keep theirs).
//
// Terms: a command that carries a term older than the newest the agent knows
// (command_term_fence.h) comes from a deposed leader and reaches no service:
// it is answered with resultCode 3 and the newest term in the reply's term.
// Whoever follows the leader key in etcd raises the fence (termFence()).
//
// Each serving thread marks itself alive every Options::heartbeatMs, also
// when idle; Responsive tells whether all of them did so lately, so a service
// manager's watchdog can tell a hung agent from an idle one.
//
// Threads: requests are served on Options::threads threads of the agent, each
// polling its own completion queue; services run there, possibly
// concurrently. Configure, AddService and Start from one thread; Stop (also
// run by the destructor) from any thread but the agent's own: it cancels
// calls still open, waits for the threads and is idempotent.
//
// Failure: Start gives a bk::Status: failed-precondition when already
// started, invalid-argument for bad options, LoadTlsMaterial's Status for
// TLS files that cannot be used, unavailable for a port that cannot be bound
// (the agent never shares a port with another process) or no random source.
// A failed Start leaves the agent unstarted.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "node/command_term_fence.h"
#include "node/node_service.h"
#include "platform/comm/node_address.h"
#include "platform/comm/reloadable_server_credentials.h"
#include "platform/comm/tls_files.h"
#include "platform/status/status.h"
#include "proto/bkcore.pb.h"

namespace grpc {
class AsyncGenericService;
class Server;
class ServerCompletionQueue;
}  // namespace grpc

namespace bk {

struct NodeAgentOptions {
  std::string listenIp;         // IP literal; required
  int port = kDefaultNodePort;  // 0: any free port (see NodeAgent::port())
  std::string registerName;     // reported by identify
  std::string managementIp;     // reported by identify
  bool hostLunService = false;  // host "BackupNodeManager"
  std::string wwnTableFile;     // its WWN table (empty: the node's disks)
  int replyDelayMs = 0;         // delay every answer (tests)
  bool dropReplies = false;     // never answer (tests)
  // gRPC's default ping policy, as a server of another product keeps it (tests).
  bool defaultPingPolicy = false;
  int threads = 2;      // serving threads (1..64)
  bool useTls = false;  // mutual TLS; `tls` empty: TlsFiles::Default()
  TlsFiles tls;
  int heartbeatMs = 1000;  // serving threads mark themselves alive this often (1..60000)
};

class NodeAgent {
 public:
  explicit NodeAgent(NodeAgentOptions options);
  ~NodeAgent();
  NodeAgent(const NodeAgent&) = delete;
  NodeAgent& operator=(const NodeAgent&) = delete;

  // Hosts `service` under destination `name` (replacing one of that name).
  // Before Start only; false for an invalid name or after Start.
  bool AddService(const std::string& name, std::unique_ptr<NodeService> service);

  // Once per agent.
  Status Start();
  void Stop();

  // The handling of one call without its transport (the serving threads
  // call it; tests and fuzz targets may call it directly, also before Start):
  // the serialized reply for a call to `method` with the request bytes
  // `request`: OK, or UNIMPLEMENTED when no service of that name is hosted,
  // INTERNAL when the service failed. Safe on any number of threads once the
  // services are fixed.
  grpc::StatusCode Answer(const std::string& method, const std::string& request,
                          std::string* reply);

  // Reads the TLS files again and serves the new certificate and key to the
  // connections that start from now on. On a file that cannot be read or a
  // key that does not belong to the certificate, LoadTlsMaterial's Status
  // (also logged): the pair served so far stays. Failed-precondition for an
  // agent that serves without TLS. Any thread, after Start.
  Status ReloadTls();

  // True when every serving thread went round its loop within `within` (a
  // thread stuck in a service is not). False before Start and after Stop.
  bool Responsive(std::chrono::milliseconds within) const;

  // After a successful Start: the bound port, the session and the identity
  // that identify answers. The session is a secret of the node: never log it
  // in clear (GetSafeOutputString).
  int port() const { return port_; }
  const std::string& sessionId() const { return identity_.upsessionid(); }
  const NodeIdentity& identity() const { return identity_; }
  const NodeAgentOptions& options() const { return options_; }
  // The fence of command terms; any thread, for the agent's lifetime.
  CommandTermFence& termFence() { return termFence_; }

 private:
  class CallHandler;

  void Serve(grpc::ServerCompletionQueue* cq, std::atomic<int64_t>* beat);
  // Posts a fresh handler waiting for the next call on `cq`.
  void Listen(grpc::ServerCompletionQueue* cq);
  // Delayed answers: arms the handler's alarm unless stopping (then false).
  bool ArmDelay(CallHandler* handler);
  void Disarm(CallHandler* handler);
  void HandlerGone();

  const NodeAgentOptions options_;
  std::map<std::string, std::unique_ptr<NodeService>> services_;  // fixed once started
  NodeIdentity identity_;
  CommandTermFence termFence_;
  int port_ = 0;
  bool started_ = false;

  std::shared_ptr<ReloadableServerCredentials> tlsCredentials_;  // with TLS only
  std::unique_ptr<grpc::AsyncGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  // Per serving thread: steady-clock milliseconds of its last round.
  // Set in Start before serving_, kept until destruction.
  std::unique_ptr<std::atomic<int64_t>[]> beats_;
  size_t beatCount_ = 0;
  std::atomic<bool> serving_{false};

  std::mutex stopMu_;             // serialises Stop
  std::mutex mu_;                 // guards the members below
  std::condition_variable gone_;  // live_ reached 0
  bool stopping_ = false;
  size_t live_ = 0;  // handlers not yet destroyed
  std::unordered_set<CallHandler*> delaying_;
};

}  // namespace bk
