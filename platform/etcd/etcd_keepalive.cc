#include "platform/etcd/etcd_keepalive.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include <chrono>

#include "platform/etcd/etcd_client.h"
#include "proto/etcd/rpc.grpc.pb.h"

namespace bk {

namespace {

// Completion-queue tags: one operation is outstanding at a time.
void* const kStart = reinterpret_cast<void*>(1);
void* const kWrite = reinterpret_cast<void*>(2);
void* const kRead = reinterpret_cast<void*>(3);
void* const kFinish = reinterpret_cast<void*>(4);

std::chrono::system_clock::time_point After(int ms) {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
}

// Waits for `channel` to connect, and gives up at once when the connection
// fails (a member that is down refuses it), as a call without wait-for-ready
// does: a dead member must not hold a renewal for the whole time-out, which
// may be as long as the lease itself.
bool Connect(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

}  // namespace

struct EtcdKeepAlive::Stream {
  explicit Stream(std::string endpoint) : endpoint(std::move(endpoint)) {}
  ~Stream() {
    // Ends the call, lets every outstanding operation come back, and
    // empties the queue before it goes.
    context.TryCancel();
    Drain();
    if (rw) {
      rw->Finish(&status, kFinish);
      ++pending;
      Drain();
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }
  void Drain() {
    void* tag = nullptr;
    bool ok = false;
    while (pending > 0 && cq.Next(&tag, &ok)) --pending;
  }
  // Waits for the outstanding operation `tag`; false when it failed or did
  // not come back by `deadline` (it then stays outstanding).
  bool Await(void* tag, std::chrono::system_clock::time_point deadline) {
    void* got = nullptr;
    bool ok = false;
    while (pending > 0) {
      const grpc::CompletionQueue::NextStatus next = cq.AsyncNext(&got, &ok, deadline);
      if (next != grpc::CompletionQueue::GOT_EVENT) return false;
      --pending;
      if (got == tag) return ok;
    }
    return false;
  }

  const std::string endpoint;
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  std::unique_ptr<etcdserverpb::Lease::Stub> stub;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                                etcdserverpb::LeaseKeepAliveResponse>>
      rw;
  int pending = 0;
  grpc::Status status;
  size_t index = 0;
};

EtcdKeepAlive::EtcdKeepAlive(EtcdClient* client) : client_(client) {}

EtcdKeepAlive::~EtcdKeepAlive() = default;

std::unique_ptr<EtcdKeepAlive::Stream> EtcdKeepAlive::Open(size_t index, std::string* error) {
  const int timeoutMs = client_->options_.requestTimeoutMs;
  auto stream = std::make_unique<Stream>(client_->options_.endpoints[index].HostPort());
  stream->index = index;
  ++client_->requests_;
  const std::shared_ptr<grpc::Channel> channel = client_->Channel(index);
  if (!Connect(*channel, After(timeoutMs))) {
    *error = stream->endpoint + ": not reachable";
    return nullptr;
  }
  stream->stub = etcdserverpb::Lease::NewStub(channel);
  stream->rw = stream->stub->AsyncLeaseKeepAlive(&stream->context, &stream->cq, kStart);
  stream->pending = 1;
  if (!stream->Await(kStart, After(timeoutMs))) {
    *error = stream->endpoint + ": keep-alive stream not accepted";
    return nullptr;
  }
  return stream;
}

bool EtcdKeepAlive::Exchange(Stream* stream, int64_t id, int64_t* ttl, std::string* error) {
  const auto deadline = After(client_->options_.requestTimeoutMs);
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse response;
  stream->rw->Write(request, kWrite);
  ++stream->pending;
  if (stream->Await(kWrite, deadline)) {
    stream->rw->Read(&response, kRead);
    ++stream->pending;
    if (stream->Await(kRead, deadline)) {
      client_->Answered();
      *ttl = response.ttl();
      return true;
    }
  }
  *error = stream->endpoint + ": no answer on the keep-alive stream";
  return false;
}

bool EtcdKeepAlive::Renew(int64_t id, int64_t* ttl, std::string* error) {
  std::string failures;
  const size_t n = client_->options_.endpoints.size();
  size_t first = client_->current_.load() % n;
  if (stream_) {
    if (Exchange(stream_.get(), id, ttl, error)) return true;
    failures = *error;
    const size_t index = stream_->index;
    stream_.reset();
    client_->Rebuild(index);
    // The endpoint whose stream just failed is tried last.
    if (n > 1 && first == index) first = (index + 1) % n;
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (first + i) % n;
    std::string failure;
    std::unique_ptr<Stream> stream = Open(index, &failure);
    if (stream && Exchange(stream.get(), id, ttl, &failure)) {
      client_->current_ = index;
      stream_ = std::move(stream);
      return true;
    }
    failures += (failures.empty() ? "" : "; ") + failure;
    client_->Rebuild(index);
  }
  client_->current_ = (first + 1) % n;
  *error = "lease keep-alive: no etcd endpoint answered: " + failures;
  return false;
}

}  // namespace bk
