// Helpers of the gRPC layer suites: per-process loopback addresses, a resume
// that counts what happens to it (and keeps the cause the layer told it), and
// node agents on loopback.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "node/node_agent.h"
#include "platform/comm/call_end.h"
#include "platform/comm/handler_resume.h"

namespace bk {
namespace test {

// 127.<p>.<n / 250>.<n % 250 + 2>, with <p> derived from the process id so
// that suites running at once use different addresses.
inline std::string LoopbackIp(int n) {
  int p = 1 + static_cast<int>(getpid() % 250);
  return "127." + std::to_string(p) + "." + std::to_string(n / 250) + "." +
         std::to_string(n % 250 + 2);
}

// Records each resume's invocation and destruction by id.
class ResumeTracker {
 public:
  struct Outcome {
    ResumeStatus status;
    std::string payload;
    std::thread::id thread;
    std::optional<CallEnd> end;  // what the layer told of the request's end
  };

  // A resume reporting to this tracker; the tracker must outlive it.
  HandlerResume* Make(int id) { return new Resume(this, id); }

  // Blocks until `n` resumes have been destroyed. The bound only keeps a
  // broken layer from hanging the suite; false means it was reached.
  bool WaitDestroyed(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return destroyedTotal_ >= n; });
  }

  size_t Invoked() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_.size();
  }
  size_t Destroyed() {
    std::lock_guard<std::mutex> lock(mu_);
    return destroyedTotal_;
  }
  // Invocations beyond the first of one resume, and destructions beyond the
  // first: both must stay 0.
  size_t Duplicates() {
    std::lock_guard<std::mutex> lock(mu_);
    return duplicates_;
  }
  // A resume invoked after it was destroyed, or never destroyed, shows here.
  bool EachDestroyedOnce(int firstId, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int id = firstId; id < firstId + count; ++id) {
      auto it = destroyed_.find(id);
      if (it == destroyed_.end() || it->second != 1) return false;
    }
    return true;
  }
  bool Has(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_.count(id) != 0;
  }
  Outcome Get(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_.at(id);
  }

 private:
  class Resume : public CallEndResume {
   public:
    Resume(ResumeTracker* tracker, int id) : tracker_(tracker), id_(id) {}
    void OnCallEnd(const CallEnd& end) override { end_ = end; }
    void operator()(std::string payload, ResumeStatus status) override {
      std::lock_guard<std::mutex> lock(tracker_->mu_);
      if (tracker_->destroyed_.count(id_) || tracker_->outcomes_.count(id_)) {
        ++tracker_->duplicates_;
        return;
      }
      tracker_->outcomes_[id_] =
          Outcome{status, std::move(payload), std::this_thread::get_id(), end_};
    }
    ~Resume() override {
      std::lock_guard<std::mutex> lock(tracker_->mu_);
      if (++tracker_->destroyed_[id_] > 1) ++tracker_->duplicates_;
      ++tracker_->destroyedTotal_;
      tracker_->cv_.notify_all();
    }

   private:
    ResumeTracker* tracker_;
    int id_;
    std::optional<CallEnd> end_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Outcome> outcomes_;
  std::map<int, int> destroyed_;
  size_t destroyedTotal_ = 0;
  size_t duplicates_ = 0;
};

// Starts an agent on `ip` (port 0: any free port); null with a test failure
// when it cannot start.
inline std::unique_ptr<NodeAgent> StartAgent(NodeAgentOptions options) {
  auto agent = std::make_unique<NodeAgent>(options);
  if (const Status started = agent->Start(); !started.ok()) {
    ADD_FAILURE() << "cannot start node agent on " << options.listenIp << ": "
                  << started.ToString();
    return nullptr;
  }
  return agent;
}

inline NodeAgentOptions AgentOn(const std::string& ip, int port = 0) {
  NodeAgentOptions options;
  options.listenIp = ip;
  options.port = port;
  options.registerName = "node-" + ip;
  options.managementIp = ip;
  return options;
}

}  // namespace test
}  // namespace bk
