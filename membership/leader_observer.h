// LeaderObserver: follows who leads a cluster's dispatchers (leader_record.h)
// in etcd: a watch of the leader prefix wakes a re-read of the prefix on
// every change, and the prefix is read again every `refreshMs` in any case
// (a watch that hangs on a member cut off from its peers delivers nothing).
// While etcd does not answer the last view stays.
//
// Used by the election (to learn when its key became the lowest) and by a
// node agent registered in etcd (to refuse commands of older terms than the
// current leader's).
//
// The listener, if any, runs on the observer's reader thread after each read
// that changed the view, with no lock of the observer held; it must not call
// Stop. Threads: Start/Stop from the owner's thread (Stop is idempotent and
// run by the destructor); every other member from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "membership/leader_record.h"
#include "platform/etcd/etcd_client.h"

namespace bk {

class LeaderObserver {
 public:
  using Listener = std::function<void(const LeaderView&)>;

  LeaderObserver(std::shared_ptr<EtcdClient> client, std::string cluster, int refreshMs = 1000);
  ~LeaderObserver();
  LeaderObserver(const LeaderObserver&) = delete;
  LeaderObserver& operator=(const LeaderObserver&) = delete;

  void SetListener(Listener listener) { listener_ = std::move(listener); }  // before Start
  void Start();
  void Stop();

  // The latest view; `read` false until a first read succeeded.
  LeaderView Current(bool* read = nullptr) const;
  // Asks for a read now (the reader thread does it).
  void Refresh();
  // Reads completed so far, and a wait for a read that completes after the call.
  uint64_t Reads() const;
  bool WaitForRead(uint64_t after, int timeoutMs) const;

 private:
  void ReadLoop();
  void WatchLoop();
  bool Pause(int64_t ms);

  const std::shared_ptr<EtcdClient> client_;
  const std::string cluster_;
  const int refreshMs_;
  Listener listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool dirty_ = true;
  bool read_ = false;
  bool outage_ = false;  // reader thread only
  uint64_t reads_ = 0;
  LeaderView view_;
  EtcdWatch* watch_ = nullptr;
  std::thread reader_;
  std::thread watcher_;
};

}  // namespace bk
