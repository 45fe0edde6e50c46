// InProcessLayer: a deterministic communication layer for unit tests.
//
// Records every connection asked for, request sent and alarm set. The test
// decides when and how each accepted request completes (Complete), or installs
// a Responder that answers each request as it is sent; either may tell a
// CallEndResume the transport's cause, as the real layer does. Completions and alarms
// run on the layer's own worker threads, never inside SendRequest/SetAlarm.
// A resume that throws is logged at level 4 (module "InProcessLayer") and
// destroyed, as the real layer does. Every resume handed over is invoked at
// most once and destroyed exactly once:
// Shutdown (also run by the destructor) completes outstanding requests with
// RESUME_TIMEOUT and destroys pending alarms uninvoked. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/comm/call_end.h"
#include "platform/comm/communication_layer_api.h"

namespace bk {
namespace test {

class InProcessLayer : public CommunicationLayerAPI {
 public:
  struct Request {
    uint64_t id;
    std::string address;
    std::string destination;
    std::string payload;
    int flags;
    int timeout;
  };
  struct Outcome {
    ResumeStatus status;
    std::string payload;
    // The transport's cause told to a CallEndResume; none: the layer tells
    // nothing beyond the status.
    std::optional<CallEnd> end = std::nullopt;
  };
  // Decides the outcome of a request at send time; nullopt leaves it pending.
  using Responder = std::function<std::optional<Outcome>(const Request&)>;

  explicit InProcessLayer(int workerThreads = 1);
  ~InProcessLayer() override;

  // Installs this layer as the process-wide one (and removes it in the
  // destructor when it is still the installed one).
  void Install();

  // Configuration.
  void SetUnreachable(const std::string& address, bool unreachable);
  void SetRefuseSends(const std::string& address, bool refuse);
  void SetResponder(Responder responder);

  // CommunicationLayerAPI.
  Connection GetConnection(std::string address) override;
  bool SendRequest(const Connection& connection, const std::string& destination,
                   const std::string& payload, HandlerResume* resume, int flags,
                   int timeoutMs) override;
  bool SetAlarm(const Connection& connection, const std::string& destination,
                const std::string& payload, HandlerResume* resume, int flags, int delayMs) override;

  // Inspection.
  std::vector<Request> Sent() const;     // every accepted request, in order
  std::vector<Request> Pending() const;  // accepted and not yet completed
  size_t PendingAlarmCount() const;
  std::vector<int> AlarmDelays() const;  // delays of every alarm set
  size_t ConnectionRequests() const;
  // Forgets what Sent, AlarmDelays and ConnectionRequests report, so that a
  // layer serving a long run (a fuzz target) does not grow; pending requests
  // and alarms are kept.
  void ForgetHistory();

  // Completes request `id` asynchronously on a worker thread. False when it is
  // not pending.
  bool Complete(uint64_t id, ResumeStatus status, const std::string& payload = std::string(),
                std::optional<CallEnd> end = std::nullopt);
  // Completes every pending request with the outcome `decide` returns for it.
  void CompleteAll(const std::function<Outcome(const Request&)>& decide);
  // Fires every pending alarm (asynchronously) and returns how many.
  size_t FireAlarms();
  // Blocks until at least `n` requests are pending or `n` alarms are pending
  // (whichever is asked), up to `timeoutMs`. True on success.
  bool WaitForPending(size_t n, int timeoutMs = 5000);
  bool WaitForAlarms(size_t n, int timeoutMs = 5000);
  // Blocks until every queued completion has run.
  void Drain();
  // Refuses new work, completes pending requests with RESUME_TIMEOUT,
  // destroys pending alarms uninvoked, drains and stops the workers.
  void Shutdown();

 private:
  struct Job {
    HandlerResume* resume;
    std::string payload;
    ResumeStatus status;
    std::optional<CallEnd> end;
  };
  // mu_ held.
  void Enqueue(HandlerResume* resume, std::string payload, ResumeStatus status,
               std::optional<CallEnd> end = std::nullopt);
  void WorkerLoop();

  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs queued, stopping
  std::condition_variable idle_cv_;  // queue drained, pending changed
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  bool shutdown_ = false;
  uint64_t nextId_ = 1;
  std::set<std::string> unreachable_;
  std::set<std::string> refuse_;
  Responder responder_;
  std::vector<Request> sent_;
  std::map<uint64_t, std::pair<Request, HandlerResume*>> pending_;
  std::vector<HandlerResume*> alarms_;
  std::vector<int> alarmDelays_;
  size_t connectionRequests_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace test
}  // namespace bk
