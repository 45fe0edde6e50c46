/*
 * Implements the in-process layer around one mutex, mu_, that guards all of its state. A send
 * either gets an outcome at once from the responder, or waits in pending_ until Complete,
 * CompleteAll or Shutdown. Alarms wait in alarms_ until FireAlarms. Every completion becomes a Job
 * in jobs_. The worker threads pop each Job and run it outside the lock, then delete its resume.
 * cv_ wakes the workers, and idle_cv_ wakes callers of WaitForPending, WaitForAlarms and Drain.
 */
#include "tests/support/inprocess_layer.h"

#include <chrono>
#include <exception>

#include "platform/comm/layer_thread.h"
#include "support/log.h"

namespace bk {
namespace test {

InProcessLayer::InProcessLayer(int workerThreads) {
  // The threads start in the body, after every member exists, so WorkerLoop can lock mu_ right
  // away.
  for (int i = 0; i < workerThreads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

InProcessLayer::~InProcessLayer() {
  // The process-wide pointer is cleared only while it still names this layer, so it never outlives
  // the object. A layer installed later is left alone.
  if (CommunicationLayerAPI::GetLayer() == this) CommunicationLayerAPI::InstallLayer(nullptr);
  Shutdown();
}

void InProcessLayer::Install() { CommunicationLayerAPI::InstallLayer(this); }

void InProcessLayer::SetUnreachable(const std::string& address, bool unreachable) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unreachable)
    unreachable_.insert(address);
  else
    unreachable_.erase(address);
}

void InProcessLayer::SetRefuseSends(const std::string& address, bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refuse)
    refuse_.insert(address);
  else
    refuse_.erase(address);
}

void InProcessLayer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

Connection InProcessLayer::GetConnection(std::string address) {
  std::lock_guard<std::mutex> lock(mu_);
  ++connectionRequests_;
  // The request is counted even when it is refused. Refusal is an empty Connection.
  if (shutdown_ || unreachable_.count(address)) return Connection();
  return Connection(address);
}

bool InProcessLayer::SendRequest(const Connection& connection, const std::string& destination,
                                 const std::string& payload, HandlerResume* resume, int flags,
                                 int timeoutMs) {
  Responder responder;
  Request request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once handed a resume, the layer owns it. A refused send must therefore destroy it before
    // returning false.
    if (shutdown_ || connection.IsEmpty() || refuse_.count(connection.GetAddress())) {
      delete resume;
      return false;
    }
    // Ids start at 1 and keep increasing. The request goes into sent_ before the responder sees
    // it.
    request = Request{nextId_++, connection.GetAddress(), destination, payload, flags, timeoutMs};
    sent_.push_back(request);
    // A copy of the responder is taken, so a SetResponder running meanwhile does not change this
    // call.
    responder = responder_;
  }
  // The responder runs without the lock: it may call back into the layer.
  std::optional<Outcome> outcome;
  if (responder) outcome = responder(request);
  // Even an immediate outcome is only queued, so the resume never runs inside SendRequest.
  std::lock_guard<std::mutex> lock(mu_);
  if (outcome) {
    Enqueue(resume, outcome->payload, outcome->status, outcome->end);
  } else {
    pending_.emplace(request.id, std::make_pair(request, resume));
    idle_cv_.notify_all();
  }
  return true;
}

bool InProcessLayer::SetAlarm(const Connection&, const std::string&, const std::string&,
                              HandlerResume* resume, int, int delayMs) {
  std::lock_guard<std::mutex> lock(mu_);
  alarmDelays_.push_back(delayMs);
  if (shutdown_) {
    delete resume;
    return false;
  }
  alarms_.push_back(resume);
  idle_cv_.notify_all();
  return true;
}

std::vector<InProcessLayer::Request> InProcessLayer::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void InProcessLayer::ForgetHistory() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
  alarmDelays_.clear();
  connectionRequests_ = 0;
}

std::vector<InProcessLayer::Request> InProcessLayer::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  // pending_ is ordered by id, so requests come out in send order.
  for (const auto& kv : pending_) out.push_back(kv.second.first);
  return out;
}

size_t InProcessLayer::PendingAlarmCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alarms_.size();
}

std::vector<int> InProcessLayer::AlarmDelays() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alarmDelays_;
}

size_t InProcessLayer::ConnectionRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connectionRequests_;
}

bool InProcessLayer::Complete(uint64_t id, ResumeStatus status, const std::string& payload,
                              std::optional<CallEnd> end) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  HandlerResume* resume = it->second.second;
  // The entry is erased before the job is queued, so a second Complete for the same id returns
  // false and the resume runs at most once.
  pending_.erase(it);
  Enqueue(resume, payload, status, std::move(end));
  return true;
}

void InProcessLayer::CompleteAll(const std::function<Outcome(const Request&)>& decide) {
  std::lock_guard<std::mutex> lock(mu_);
  // decide runs with mu_ held, and mu_ is not recursive, so decide must not call back into the
  // layer.
  for (auto& kv : pending_) {
    Outcome o = decide(kv.second.first);
    Enqueue(kv.second.second, o.payload, o.status, o.end);
  }
  pending_.clear();
}

size_t InProcessLayer::FireAlarms() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = alarms_.size();
  for (HandlerResume* r : alarms_) Enqueue(r, std::string(), RESUME_OK);
  alarms_.clear();
  return n;
}

bool InProcessLayer::WaitForPending(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pending_.size() >= n; });
}

bool InProcessLayer::WaitForAlarms(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return alarms_.size() >= n; });
}

void InProcessLayer::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void InProcessLayer::Shutdown() {
  std::vector<HandlerResume*> alarms;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once a Shutdown has completed, later calls, such as the destructor's, return at once.
    if (stopping_) return;
    shutdown_ = true;
    // Timeouts are queued while the workers are still running, so Drain below waits for them to
    // run.
    for (auto& kv : pending_) Enqueue(kv.second.second, std::string(), RESUME_TIMEOUT);
    pending_.clear();
    alarms.swap(alarms_);
  }
  // The alarms are destroyed without being invoked, and outside the lock.
  for (HandlerResume* r : alarms) delete r;
  Drain();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // notify_all lets every worker see stopping_ with an empty queue and return.
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void InProcessLayer::Enqueue(HandlerResume* resume, std::string payload, ResumeStatus status,
                             std::optional<CallEnd> end) {
  // The caller holds mu_. Waking one worker is enough for one job.
  jobs_.push_back(Job{resume, std::move(payload), status, std::move(end)});
  cv_.notify_one();
}

void InProcessLayer::WorkerLoop() {
  LayerThreadMark mark;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // A worker returns only when it is stopping and the queue is empty, so jobs queued before the
    // stop still run.
    if (jobs_.empty()) return;  // stopping and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // running_ counts jobs that are running without the lock, so Drain cannot return while one is
    // in flight.
    ++running_;
    lock.unlock();
    // As the real layer does: a resume that throws is logged, not fatal.
    try {
      // The transport's cause is reported before the resume is invoked.
      if (job.end) ReportCallEnd(job.resume, *job.end);
      (*job.resume)(std::move(job.payload), job.status);
    } catch (const std::exception& e) {
      BK_LOG(4, "InProcessLayer", 0) << "resume threw: " << e.what();
    } catch (...) {
      BK_LOG(4, "InProcessLayer", 0) << "resume threw an unknown exception";
    }
    // The resume is deleted whether or not it threw, so each one is destroyed exactly once.
    delete job.resume;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace test
}  // namespace bk
