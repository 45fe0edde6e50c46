/*
 * Implements the etcd client's key-value, lease and watch calls over gRPC. Each call goes through
 * EtcdFailover::Call, which hands out an endpoint's turn (channel and deadline) and, according to
 * the EtcdRetry argument, may try again. Unary gives each attempt its own ClientContext bounded by
 * the turn's deadline and reports a successful answer to the failover, which keeps LastAnswerAgeMs
 * current. Outputs are written only after Call succeeded. WatchPrefix opens a streaming watch,
 * waits a bounded time for its first answer and gives the stream to an EtcdWatch; the EtcdWatch
 * reads with Next and is closed through Cancel and Finish.
 */
#include "platform/etcd/etcd_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <condition_variable>
#include <thread>
#include <utility>

#include "platform/comm/channel_credentials.h"
#include "platform/etcd/etcd_failover.h"
#include "proto/etcd/rpc.grpc.pb.h"

namespace bk {

namespace {

// The unary call `rpc` on an endpoint's turn: bounded by the turn's
// deadline; an answer counts for LastAnswerAgeMs.
template <typename Rpc>
EtcdFailover::Attempt Unary(EtcdFailover* failover, Rpc rpc) {
  // The failover pointer and the rpc are captured by value so the attempt can run more than once.
  // A new ClientContext is made on every run because a gRPC context serves one call only.
  return [failover, rpc](const EtcdTurn& turn) {
    grpc::ClientContext context;
    context.set_deadline(turn.deadline);
    const grpc::Status status = rpc(turn.channel, &context);
    if (status.ok()) failover->Answered();
    return status;
  };
}

}  // namespace

// Trailing 0xff bytes are dropped and the last remaining byte is incremented, which gives the
// smallest key above every key with the prefix; for example, "ab" gives "ac" and "a\xff" gives
// "b".
std::string EtcdPrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    const unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // A prefix that is empty or all 0xff bytes has no such bound. A range_end of a single zero byte
  // means to etcd every key from the start key on.
  return std::string(1, '\0');  // every key
}

StatusOr<std::unique_ptr<EtcdClient>> EtcdClient::Create(const EtcdOptions& options) {
  if (options.endpoints.empty()) return Status::InvalidArgument("no etcd endpoint given");
  if (options.requestTimeoutMs < 1) {
    return Status::InvalidArgument("etcd request time-out must be at least 1 ms");
  }
  // Plaintext is allowed only with allowInsecure or when every endpoint is loopback.
  if (!options.useTls && !options.allowInsecure && !AllLoopback(options.endpoints)) {
    return Status::FailedPrecondition(
        "refusing plaintext to an etcd endpoint outside loopback: node records carry "
        "sessions (use TLS)");
  }
  StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds =
      ChannelCredentialsFor(options.useTls, options.tls);
  if (!creds.ok()) return creds.status();
  auto failover = std::make_unique<EtcdFailover>(options.endpoints, std::move(creds).value(),
                                                 options.requestTimeoutMs);
  return std::unique_ptr<EtcdClient>(new EtcdClient(options, std::move(failover)));
}

EtcdClient::EtcdClient(EtcdOptions options, std::unique_ptr<EtcdFailover> failover)
    : options_(std::move(options)), failover_(std::move(failover)) {}

EtcdClient::~EtcdClient() = default;

int64_t EtcdClient::LastAnswerAgeMs() const { return failover_->LastAnswerAgeMs(); }

std::string EtcdClient::CurrentEndpoint() const { return failover_->CurrentEndpoint(); }

uint64_t EtcdClient::Requests() const { return failover_->Requests(); }

Status EtcdClient::RangePrefix(const std::string& prefix, std::vector<EtcdKeyValue>* kvs,
                               int64_t* revision) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(EtcdPrefixEnd(prefix));
  etcdserverpb::RangeResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "range", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              // The response is cleared on each attempt so a partial answer from an endpoint that
              // then failed cannot mix with a later one.
              response.Clear();
              return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
            })));
  // The caller's vector is touched only after success; on failure it keeps its contents.
  kvs->clear();
  kvs->reserve(response.kvs_size());
  for (const mvccpb::KeyValue& kv : response.kvs()) {
    kvs->push_back({kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.lease()});
  }
  // This is the store revision at which the range was read.
  if (revision) *revision = response.header().revision();
  return Status::Ok();
}

Status EtcdClient::Get(const std::string& key, EtcdKeyValue* kv, bool* found, int64_t* revision) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  // Without a range_end the request reads the single exact key.
  etcdserverpb::RangeResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "get", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              response.Clear();
              return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
            })));
  *found = response.kvs_size() > 0;
  if (revision) *revision = response.header().revision();
  if (*found) {
    const mvccpb::KeyValue& got = response.kvs(0);
    *kv = {got.key(), got.value(), got.create_revision(), got.mod_revision(), got.lease()};
  }
  return Status::Ok();
}

Status EtcdClient::CountPrefix(const std::string& prefix, int64_t* count, int64_t* revision) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(EtcdPrefixEnd(prefix));
  // count_only makes the server return only the number of keys, with no key-value pairs.
  request.set_count_only(true);
  etcdserverpb::RangeResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "count", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              response.Clear();
              return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
            })));
  if (count) *count = response.count();
  if (revision) *revision = response.header().revision();
  return Status::Ok();
}

Status EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease,
                       int64_t* revision) {
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  etcdserverpb::PutResponse response;
  // Put, Delete and Txn pass kOnlyUnsent where the reads pass kAnyFailure, since a write whose
  // answer was lost may already have been applied.
  BK_RETURN_IF_ERROR(failover_->Call(
      "put", EtcdRetry::kOnlyUnsent,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              return etcdserverpb::KV::NewStub(channel)->Put(context, request, &response);
            })));
  if (revision) *revision = response.header().revision();
  return Status::Ok();
}

Status EtcdClient::Delete(const std::string& key, bool prefix, int64_t* deleted) {
  etcdserverpb::DeleteRangeRequest request;
  request.set_key(key);
  // Without prefix, only the exact key is deleted.
  if (prefix) request.set_range_end(EtcdPrefixEnd(key));
  etcdserverpb::DeleteRangeResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "delete", EtcdRetry::kOnlyUnsent,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              return etcdserverpb::KV::NewStub(channel)->DeleteRange(context, request, &response);
            })));
  if (deleted) *deleted = response.deleted();
  return Status::Ok();
}

Status EtcdClient::Txn(const etcdserverpb::TxnRequest& request,
                       etcdserverpb::TxnResponse* response) {
  return failover_->Call(
      "txn", EtcdRetry::kOnlyUnsent,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              response->Clear();
              return etcdserverpb::KV::NewStub(channel)->Txn(context, request, response);
            }));
}

Status EtcdClient::Compact(int64_t revision) {
  etcdserverpb::CompactionRequest request;
  request.set_revision(revision);
  // physical makes the call return only after the compaction is applied to the member's storage.
  request.set_physical(true);
  etcdserverpb::CompactionResponse response;
  return failover_->Call(
      "compact", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              return etcdserverpb::KV::NewStub(channel)->Compact(context, request, &response);
            }));
}

Status EtcdClient::LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "lease grant", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              return etcdserverpb::Lease::NewStub(channel)->LeaseGrant(context, request, &response);
            })));
  // etcd can refuse a grant in the error field while the gRPC status is OK, so this is checked
  // separately.
  if (!response.error().empty()) {
    return Status::FailedPrecondition("lease grant refused: " + response.error());
  }
  *id = response.id();
  if (ttl) *ttl = response.ttl();
  return Status::Ok();
}

Status EtcdClient::LeaseKeepAlive(int64_t id, int64_t* ttl) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse response;
  BK_RETURN_IF_ERROR(failover_->Call(
      "lease keep-alive", EtcdRetry::kAnyFailure,
      Unary(failover_.get(),
            [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
              // A keep-alive is a bidirectional stream, used here for a single request and answer.
              auto stub = etcdserverpb::Lease::NewStub(channel);
              auto stream = stub->LeaseKeepAlive(context);
              response.Clear();
              if (stream->Write(request)) {
                stream->WritesDone();
                if (stream->Read(&response)) {
                  // The server keeps the stream open, so after the one answer the context is
                  // cancelled. Finish then ends with CANCELLED, which is discarded in favor of OK.
                  context->TryCancel();  // one answer is all this call wants
                  stream->Finish();
                  return grpc::Status::OK;
                }
              }
              // If Write or Read failed, Finish gives the stream's status for the failover to
              // judge.
              return stream->Finish();
            })));
  *ttl = response.ttl();
  return Status::Ok();
}

Status EtcdClient::LeaseRevoke(int64_t id) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(id);
  etcdserverpb::LeaseRevokeResponse response;
  return failover_->Call("lease revoke", EtcdRetry::kAnyFailure,
                         Unary(failover_.get(), [&](const std::shared_ptr<grpc::Channel>& channel,
                                                    grpc::ClientContext* context) {
                           return etcdserverpb::Lease::NewStub(channel)->LeaseRevoke(
                               context, request, &response);
                         }));
}

// The context, stub and stream live together in one heap object, so their addresses stay fixed
// while gRPC uses them. pending holds a response read during setup. finished and status cache
// Finish's result so the stream is finished only once.
struct EtcdWatch::Stream {
  grpc::ClientContext context;
  std::unique_ptr<etcdserverpb::Watch::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      rw;
  std::unique_ptr<etcdserverpb::WatchResponse> pending;
  bool finished = false;
  grpc::Status status;
};

namespace {

// The first answer on a new watch stream, or false when none came by
// `deadline`: a member that accepts connections but forwards nothing (a
// stalled process) would hold the stream open for good, and the stream
// itself has no deadline. The call is cancelled then.
template <typename Stream, typename Response>
bool ReadWithin(Stream* stream, Response* first, std::chrono::system_clock::time_point deadline) {
  // Read has no time-out of its own, so a helper thread cancels the context at the deadline, and
  // cancelling makes the blocked Read return false.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mu);
    // wait_until with a predicate returns false only when the deadline passed before done was set.
    if (!cv.wait_until(lock, deadline, [&] { return done; })) stream->context.TryCancel();
  });
  const bool read = stream->rw->Read(first);
  {
    std::lock_guard<std::mutex> lock(mu);
    // done is set under the lock before notifying, so a guard that checks after this point does
    // not cancel.
    done = true;
  }
  cv.notify_all();
  // The guard is joined before returning because it refers to this frame's locals.
  guard.join();
  return read;
}

}  // namespace

StatusOr<std::unique_ptr<EtcdWatch>> EtcdClient::WatchPrefix(const std::string& prefix,
                                                             int64_t startRevision) {
  std::unique_ptr<EtcdWatch> watch;
  // The watch keeps this raw pointer, so an EtcdWatch must not outlive the client that owns the
  // failover.
  EtcdFailover* const failover = failover_.get();
  const Status status = failover_->Call("watch", EtcdRetry::kAnyFailure, [&](const EtcdTurn& turn) {
    // Each attempt builds a fresh stream, since a failed one cannot be reused.
    auto stream = std::make_unique<EtcdWatch::Stream>();
    stream->stub = etcdserverpb::Watch::NewStub(turn.channel);
    stream->rw = stream->stub->Watch(&stream->context);
    etcdserverpb::WatchRequest request;
    auto* create = request.mutable_create_request();
    create->set_key(prefix);
    create->set_range_end(EtcdPrefixEnd(prefix));
    // With startRevision 0, etcd watches from the current revision on.
    create->set_start_revision(startRevision);
    etcdserverpb::WatchResponse first;
    if (stream->rw->Write(request) && ReadWithin(stream.get(), &first, turn.deadline)) {
      // A member confirms a watch on its own, quorum or not: only events
      // (committed by a quorum) count as etcd answering.
      if (first.events_size() > 0) failover->Answered();
      // Anything but the plain confirmation (a compaction notice) is the
      // first thing Next hands out.
      if (!first.created() || first.canceled() || first.events_size() > 0) {
        stream->pending = std::make_unique<etcdserverpb::WatchResponse>(std::move(first));
      }
      watch.reset(new EtcdWatch(failover, std::move(stream), turn.endpoint));
      return grpc::Status::OK;
    }
    // Time-out is judged by the clock because cancellation by ReadWithin and other failures both
    // end the stream. Only a CANCELLED end at or after the deadline is reported as
    // DEADLINE_EXCEEDED.
    const bool timedOut = std::chrono::system_clock::now() >= turn.deadline;
    // Cancelling before Finish keeps Finish from waiting on a member that sends nothing.
    stream->context.TryCancel();
    const grpc::Status end = stream->rw->Finish();
    // Cancelled here for want of a first answer: the member is silent.
    if (timedOut && end.error_code() == grpc::StatusCode::CANCELLED) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer to the watch");
    }
    // A stream that closed cleanly without any answer still fails this endpoint, and UNAVAILABLE
    // is what gets reported.
    return end.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "watch stream ended") : end;
  });
  if (!status.ok()) return status;
  return watch;
}

EtcdWatch::EtcdWatch(EtcdFailover* failover, std::unique_ptr<Stream> stream, std::string endpoint)
    : failover_(failover), stream_(std::move(stream)), endpoint_(std::move(endpoint)) {}

EtcdWatch::~EtcdWatch() {
  // Cancelling first lets Finish return even though a live watch would otherwise stay open.
  Cancel();
  Finish().IgnoreError();
}

bool EtcdWatch::Next(etcdserverpb::WatchResponse* response) {
  // Once Finish has run, the stream is not read again.
  if (stream_->finished) return false;
  if (stream_->pending) {
    *response = std::move(*stream_->pending);
    stream_->pending.reset();
    return true;
  }
  // Read returns false when the stream ended, and Finish then tells why.
  if (!stream_->rw->Read(response)) return false;
  // Progress and cancellation come from the member alone; events were
  // committed by a quorum.
  if (response->events_size() > 0) failover_->Answered();
  return true;
}

bool EtcdWatch::RequestProgress() {
  etcdserverpb::WatchRequest request;
  request.mutable_progress_request();
  // The mutex keeps two writes from overlapping, since gRPC allows only one outstanding write on a
  // stream, alongside a read on another thread.
  std::lock_guard<std::mutex> lock(writeMu_);
  return stream_->rw->Write(request);
}

// TryCancel may be called from any thread, so this can end a Next blocked on another thread.
void EtcdWatch::Cancel() { stream_->context.TryCancel(); }

// Finish runs once; later calls answer the cached status.
Status EtcdWatch::Finish() {
  if (!stream_->finished) {
    stream_->finished = true;
    stream_->status = stream_->rw->Finish();
  }
  if (stream_->status.ok()) return Status::Ok();
  const std::string cause = DescribeEtcdFailure(endpoint_, stream_->status);
  // CANCELLED here comes from Cancel or the destructor and is reported as aborted; any other end
  // is reported as unavailable.
  if (stream_->status.error_code() == grpc::StatusCode::CANCELLED) return Status::Aborted(cause);
  return Status::Unavailable(cause);
}

}  // namespace bk
