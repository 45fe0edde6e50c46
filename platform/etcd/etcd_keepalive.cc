/*
 * Keeps one asynchronous LeaseKeepAlive stream per instance and drives it by hand on the stream's
 * own completion queue. Renew tries the open stream first. On any failure it drops the stream,
 * rebuilds that endpoint's channel and hands the renewal to the failover loop with that endpoint
 * tried last. Each failover turn opens a fresh Stream, waits for its start, then runs Exchange,
 * which writes one request and reads one answer under the turn's deadline. Stream counts its
 * outstanding operations in `pending`, so that End, Await and the destructor can take every
 * completion off the queue before it is shut down and freed.
 */
#include "platform/etcd/etcd_keepalive.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <optional>

#include "platform/etcd/etcd_client.h"
#include "platform/etcd/etcd_failover.h"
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

}  // namespace

struct EtcdKeepAlive::Stream {
  explicit Stream(std::string endpoint) : endpoint(std::move(endpoint)) {}
  ~Stream() {
    // Ends the call, lets every outstanding operation come back, and
    // empties the queue before it goes.
    context.TryCancel();
    Drain();
    // Finish is issued at most once per call. End sets `finished` when it issues Finish, so the
    // destructor only issues it for a stream that never reached End.
    if (rw && !finished) {
      rw->Finish(&status, kFinish);
      ++pending;
      Drain();
    }
    // Shutdown followed by Next until it returns false is how a gRPC completion queue must be
    // emptied before it is destroyed; any event still left is discarded.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }
  // The stream's end after an operation failed or timed out: gRPC's status
  // when the call ended by itself before `deadline`, silence otherwise.
  grpc::Status End(std::chrono::system_clock::time_point deadline) {
    // When the deadline has already passed, the status is not awaited, so a renewal never waits
    // beyond its deadline.
    if (std::chrono::system_clock::now() >= deadline) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "no answer on the keep-alive stream");
    }
    rw->Finish(&status, kFinish);
    ++pending;
    finished = true;  // once only; the destructor drains what is outstanding
    if (!Await(kFinish, deadline)) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "no answer on the keep-alive stream");
    }
    // An OK status after a failed read or write still means the stream is gone, so it is reported
    // as UNAVAILABLE: a failure that lets the failover loop go on.
    return status.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive stream ended")
                       : status;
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
      // On TIMEOUT or SHUTDOWN the operation stays counted in `pending`, for the destructor to
      // drain.
      if (next != grpc::CompletionQueue::GOT_EVENT) return false;
      --pending;
      // An event with another tag is counted down and skipped.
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
  // Operations started and not yet taken off `cq`; Drain and the destructor wait for exactly this
  // many events.
  int pending = 0;
  grpc::Status status;
  size_t index = 0;
  // Set once Finish was issued, so that the destructor does not issue it a second time.
  bool finished = false;
};

EtcdKeepAlive::EtcdKeepAlive(EtcdClient* client) : client_(client) {}

EtcdKeepAlive::~EtcdKeepAlive() = default;

grpc::Status EtcdKeepAlive::Exchange(Stream* stream, int64_t id, int64_t* ttl,
                                     std::chrono::system_clock::time_point deadline) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse response;
  // The write and the read are awaited one after the other, so at most one operation is
  // outstanding, as the tags require.
  stream->rw->Write(request, kWrite);
  ++stream->pending;
  if (!stream->Await(kWrite, deadline)) return stream->End(deadline);
  stream->rw->Read(&response, kRead);
  ++stream->pending;
  if (!stream->Await(kRead, deadline)) return stream->End(deadline);
  // Only an answer that was read counts as etcd answering; a TTL of 0 (a lease that is gone) is
  // still an answer.
  client_->failover().Answered();
  *ttl = response.ttl();
  return grpc::Status::OK;
}

Status EtcdKeepAlive::Renew(int64_t id, int64_t* ttl) {
  EtcdFailover& failover = client_->failover();
  std::optional<size_t> failed;
  std::string earlier;
  // An open stream is tried first under the full request time-out; the failover loop runs only
  // when that fails.
  if (stream_) {
    const grpc::Status status =
        Exchange(stream_.get(), id, ttl, After(client_->options().requestTimeoutMs));
    if (status.ok()) return Status::Ok();
    earlier = DescribeEtcdFailure(stream_->endpoint, status);
    failed = stream_->index;
    // The old stream is cancelled, drained and freed before its endpoint's channel is rebuilt.
    stream_.reset();
    // `failed` and `earlier` make the loop try this endpoint after the others and name its failure
    // in the final message.
    failover.Rebuild(*failed);
  }
  return failover.Call(
      "lease keep-alive", EtcdRetry::kAnyFailure,
      [&](const EtcdTurn& turn) {
        // Each turn builds its own Stream. A turn that fails returns without keeping it, so the
        // Stream's destructor cancels and drains its call.
        auto stream = std::make_unique<Stream>(turn.endpoint);
        stream->index = turn.index;
        stream->stub = etcdserverpb::Lease::NewStub(turn.channel);
        stream->rw = stream->stub->AsyncLeaseKeepAlive(&stream->context, &stream->cq, kStart);
        stream->pending = 1;
        // The start of the call must complete before anything is written on it.
        if (!stream->Await(kStart, turn.deadline)) return stream->End(turn.deadline);
        const grpc::Status status = Exchange(stream.get(), id, ttl, turn.deadline);
        // Only a stream that answered is kept for later renewals.
        if (status.ok()) stream_ = std::move(stream);
        return status;
      },
      failed, earlier);
}

}  // namespace bk
