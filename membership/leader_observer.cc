/*
 * Follows the leader of one cluster in etcd with two threads. A watcher turns each event on the
 * leader prefix, and each new watch, into a Refresh. A reader re-reads the prefix when it is
 * marked dirty or every refreshMs. One mutex and one condition variable guard all shared state and
 * wake the reader, WaitForRead callers and the watcher's retry pause alike. A failed read keeps
 * the last view. Stop cancels the open watch so its Next returns, then joins both threads.
 */
#include "membership/leader_observer.h"

#include <chrono>

#include "proto/etcd/rpc.pb.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "LeaderObserver";
constexpr int64_t kWatchRetryMs = 200;
}  // namespace

LeaderObserver::LeaderObserver(std::shared_ptr<EtcdClient> client, std::string cluster,
                               int refreshMs)
    : client_(std::move(client)), cluster_(std::move(cluster)), refreshMs_(refreshMs) {}

LeaderObserver::~LeaderObserver() { Stop(); }

void LeaderObserver::Start() {
  // A second Start while the threads run does nothing.
  if (reader_.joinable()) return;
  reader_ = std::thread([this] { ReadLoop(); });
  watcher_ = std::thread([this] { WatchLoop(); });
}

void LeaderObserver::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // The watcher stores watch_ under this same lock after checking stopping_, so either this
    // cancel reaches its watch or the watcher sees stopping_ and returns before reading from it.
    if (watch_) watch_->Cancel();
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (reader_.joinable()) reader_.join();
}

LeaderView LeaderObserver::Current(bool* read) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (read) *read = read_;
  return view_;
}

void LeaderObserver::Refresh() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

uint64_t LeaderObserver::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

bool LeaderObserver::WaitForRead(uint64_t after, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reads_ > after; });
}

bool LeaderObserver::Pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void LeaderObserver::ReadLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // dirty_ starts true, so the first read runs at once; later reads follow a Refresh, a Stop
      // or the refreshMs_ timeout.
      cv_.wait_for(lock, std::chrono::milliseconds(refreshMs_),
                   [this] { return stopping_ || dirty_; });
      if (stopping_) return;
      dirty_ = false;
    }
    LeaderView view;
    // The etcd read runs without the lock, so Current, Refresh and WaitForRead never wait on etcd.
    const Status read = ReadLeader(*client_, cluster_, &view);
    if (!read.ok()) {
      if (!outage_)
        BK_LOG(3, kModule, 0) << "cannot read the leader of " << cluster_ << ": " << read.message();
      outage_ = true;
      continue;
    }
    if (outage_)
      BK_LOG(2, kModule, 0) << "etcd answers again; following the leader of " << cluster_;
    outage_ = false;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // view_ and reads_ move on every good read, changed or not, so WaitForRead callers wake even
      // when the leader stays the same; only the listener and the log depend on changed.
      changed = !read_ || !view.SameLeader(view_);
      view_ = view;
      read_ = true;
      ++reads_;
    }
    cv_.notify_all();
    if (changed) {
      if (!view.error.empty()) BK_LOG(3, kModule, 0) << view.error;
      if (listener_) listener_(view);
    }
  }
}

void LeaderObserver::WatchLoop() {
  const std::string prefix = LeaderPrefix(cluster_);
  for (;;) {
    StatusOr<std::unique_ptr<EtcdWatch>> opened = client_->WatchPrefix(prefix, 0);
    if (opened.ok()) {
      std::unique_ptr<EtcdWatch> watch = std::move(opened).value();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        watch_ = watch.get();
      }
      etcdserverpb::WatchResponse response;
      while (watch->Next(&response)) {
        // Any change (and the watch's start, which may follow a change the
        // last read did not see) asks for a read.
        if (response.events_size() > 0 || response.created()) Refresh();
        if (response.canceled()) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        watch_ = nullptr;
      }
      watch->Cancel();
      watch->Finish().IgnoreError();  // the next round opens another
    }
    // Also reached when the watch could not be opened; false means Stop came during the pause.
    if (!Pause(kWatchRetryMs)) return;
  }
}

}  // namespace bk
