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
#include "platform/comm/transport_failure.h"
#include "proto/etcd/rpc.grpc.pb.h"

namespace bk {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// etcd's own refusals: the request reached a working member and was
// answered; another endpoint would answer the same.
bool IsFinal(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::ALREADY_EXISTS:
      return true;
    default:
      return false;
  }
}

// One endpoint's failure: the cause in plain words where it is one an
// operator acts on (gRPC's text for these names every address it tried and
// its own internals), gRPC's own words otherwise.
std::string Describe(const std::string& endpoint, const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  switch (ClassifyTransportFailure(code, status.error_message())) {
    case TransportFailure::kRefused:
      return endpoint + " refused the connection (no etcd listening there)";
    case TransportFailure::kUnreachable:
      return endpoint + " is unreachable (no route to the host)";
    case TransportFailure::kSilent:
      return endpoint + " did not answer within the request time-out";
    default:
      return endpoint + ": " + status.error_message() + " (gRPC code " + std::to_string(code) + ")";
  }
}

// Whether a write that failed on `status` can go to the next endpoint: only
// when it certainly never reached a member (no connection was made). Past
// that (a deadline, a connection lost under the call, etcd's own "request
// timed out") the write may have been applied, and sent again it could apply
// twice.
bool NeverSent(const grpc::Status& status) {
  switch (ClassifyTransportFailure(static_cast<int>(status.error_code()), status.error_message())) {
    case TransportFailure::kRefused:
    case TransportFailure::kUnreachable:
    case TransportFailure::kTls:
      return true;
    default:
      return false;
  }
}

// The keepalive ping interval of every channel to etcd.
constexpr int kKeepaliveTimeMs = 10000;

// The largest answer taken from etcd: a node set of some 300,000 nodes.
constexpr int kMaxAnswerBytes = 64 * 1024 * 1024;

void Deadline(grpc::ClientContext* context, int timeoutMs) {
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
}

}  // namespace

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
  return std::string(1, '\0');  // every key
}

std::unique_ptr<EtcdClient> EtcdClient::Create(const EtcdOptions& options, std::string* error) {
  if (options.endpoints.empty()) {
    *error = "no etcd endpoint given";
    return nullptr;
  }
  if (options.requestTimeoutMs < 1) {
    *error = "etcd request time-out must be at least 1 ms";
    return nullptr;
  }
  if (!options.useTls && !options.allowInsecure && !AllLoopback(options.endpoints)) {
    *error =
        "refusing plaintext to an etcd endpoint outside loopback: node records carry "
        "sessions (use TLS)";
    return nullptr;
  }
  std::shared_ptr<grpc::ChannelCredentials> creds =
      ChannelCredentialsFor(options.useTls, options.tls, error);
  if (!creds) return nullptr;
  std::unique_ptr<EtcdClient> client(new EtcdClient(options, std::move(creds)));
  for (size_t i = 0; i < options.endpoints.size(); ++i) client->Rebuild(i);
  return client;
}

void EtcdClient::Rebuild(size_t index) {
  std::shared_ptr<grpc::Channel> channel;
  {
    grpc::ChannelArguments args;
    // A restarted member is found again within a second, not after gRPC's
    // default back-off of up to two minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // A dead peer under an open watch or keep-alive stream shows within
    // seconds. etcd's default policy (--grpc-keepalive-min-time 5 s, no
    // pings on a connection without calls) closes a connection that pings
    // more often with GOAWAY "too_many_pings": twice its minimum leaves room
    // for timer jitter, and an idle connection is not pinged.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, kKeepaliveTimeMs);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The full read of a node set is one answer of about 200 bytes per node:
    // gRPC's default limit of 4 MiB stops at some 20,000 nodes.
    args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
    channel = grpc::CreateCustomChannel(options_.endpoints[index].HostPort(), creds_, args);
  }
  std::lock_guard<std::mutex> lock(channelMu_);
  channels_[index] = std::move(channel);
}

std::shared_ptr<grpc::Channel> EtcdClient::Channel(size_t index) const {
  std::lock_guard<std::mutex> lock(channelMu_);
  return channels_[index];
}

EtcdClient::EtcdClient(EtcdOptions options, std::shared_ptr<grpc::ChannelCredentials> creds)
    : options_(std::move(options)),
      creds_(std::move(creds)),
      channels_(options_.endpoints.size()),
      lastAnswerNs_(NowNs()) {}

EtcdClient::~EtcdClient() = default;

void EtcdClient::Answered() { lastAnswerNs_ = NowNs(); }

int64_t EtcdClient::LastAnswerAgeMs() const { return (NowNs() - lastAnswerNs_.load()) / 1000000; }

std::string EtcdClient::CurrentEndpoint() const {
  return options_.endpoints[current_.load() % options_.endpoints.size()].HostPort();
}

template <typename Call>
bool EtcdClient::Try(const char* what, Call call, std::string* error) {
  return Try(what, Repeat::kSafe, call, error);
}

template <typename Call>
bool EtcdClient::Try(const char* what, Repeat repeat, Call call, std::string* error) {
  const size_t n = options_.endpoints.size();
  const size_t first = current_.load() % n;
  std::string failures;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (first + i) % n;
    grpc::ClientContext context;
    Deadline(&context, options_.requestTimeoutMs);
    ++requests_;
    const grpc::Status status = call(Channel(index), &context);
    const std::string endpoint = options_.endpoints[index].HostPort();
    if (status.ok() || IsFinal(status.error_code())) {
      Answered();
      if (index != first) current_ = index;
      if (status.ok()) return true;
      *error = std::string(what) + " refused by " + Describe(endpoint, status);
      return false;
    }
    if (!failures.empty()) failures += "; ";
    failures += Describe(endpoint, status);
    Rebuild(index);
    if (repeat == Repeat::kOnlyUnsent && !NeverSent(status)) {
      // Re-reading is the caller's part: it knows what the write was for.
      current_ = (index + 1) % n;
      *error =
          std::string(what) + ": outcome unknown (the write may have been applied): " + failures;
      return false;
    }
  }
  // Nobody answered: the next call starts with the next endpoint.
  current_ = (first + 1) % n;
  *error = std::string(what) + ": no etcd endpoint answered: " + failures;
  return false;
}

bool EtcdClient::RangePrefix(const std::string& prefix, std::vector<EtcdKeyValue>* kvs,
                             int64_t* revision, std::string* error) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(EtcdPrefixEnd(prefix));
  etcdserverpb::RangeResponse response;
  const bool ok = Try(
      "range",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        response.Clear();
        return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
      },
      error);
  if (!ok) return false;
  kvs->clear();
  kvs->reserve(response.kvs_size());
  for (const mvccpb::KeyValue& kv : response.kvs()) {
    kvs->push_back({kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.lease()});
  }
  if (revision) *revision = response.header().revision();
  return true;
}

bool EtcdClient::Get(const std::string& key, EtcdKeyValue* kv, bool* found, int64_t* revision,
                     std::string* error) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  etcdserverpb::RangeResponse response;
  const bool ok = Try(
      "get",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        response.Clear();
        return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
      },
      error);
  if (!ok) return false;
  *found = response.kvs_size() > 0;
  if (revision) *revision = response.header().revision();
  if (*found) {
    const mvccpb::KeyValue& got = response.kvs(0);
    *kv = {got.key(), got.value(), got.create_revision(), got.mod_revision(), got.lease()};
  }
  return true;
}

bool EtcdClient::CountPrefix(const std::string& prefix, int64_t* count, int64_t* revision,
                             std::string* error) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(EtcdPrefixEnd(prefix));
  request.set_count_only(true);
  etcdserverpb::RangeResponse response;
  const bool ok = Try(
      "count",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        response.Clear();
        return etcdserverpb::KV::NewStub(channel)->Range(context, request, &response);
      },
      error);
  if (!ok) return false;
  if (count) *count = response.count();
  if (revision) *revision = response.header().revision();
  return true;
}

bool EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease,
                     int64_t* revision, std::string* error) {
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  etcdserverpb::PutResponse response;
  const bool ok = Try(
      "put", Repeat::kOnlyUnsent,
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        return etcdserverpb::KV::NewStub(channel)->Put(context, request, &response);
      },
      error);
  if (ok && revision) *revision = response.header().revision();
  return ok;
}

bool EtcdClient::Delete(const std::string& key, bool prefix, int64_t* deleted, std::string* error) {
  etcdserverpb::DeleteRangeRequest request;
  request.set_key(key);
  if (prefix) request.set_range_end(EtcdPrefixEnd(key));
  etcdserverpb::DeleteRangeResponse response;
  const bool ok = Try(
      "delete", Repeat::kOnlyUnsent,
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        return etcdserverpb::KV::NewStub(channel)->DeleteRange(context, request, &response);
      },
      error);
  if (ok && deleted) *deleted = response.deleted();
  return ok;
}

bool EtcdClient::Txn(const etcdserverpb::TxnRequest& request, etcdserverpb::TxnResponse* response,
                     std::string* error) {
  return Try(
      "txn", Repeat::kOnlyUnsent,
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        response->Clear();
        return etcdserverpb::KV::NewStub(channel)->Txn(context, request, response);
      },
      error);
}

bool EtcdClient::Compact(int64_t revision, std::string* error) {
  etcdserverpb::CompactionRequest request;
  request.set_revision(revision);
  request.set_physical(true);
  etcdserverpb::CompactionResponse response;
  return Try(
      "compact",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        return etcdserverpb::KV::NewStub(channel)->Compact(context, request, &response);
      },
      error);
}

bool EtcdClient::LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl, std::string* error) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  const bool ok = Try(
      "lease grant",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        return etcdserverpb::Lease::NewStub(channel)->LeaseGrant(context, request, &response);
      },
      error);
  if (!ok) return false;
  if (!response.error().empty()) {
    *error = "lease grant refused: " + response.error();
    return false;
  }
  *id = response.id();
  if (ttl) *ttl = response.ttl();
  return true;
}

bool EtcdClient::LeaseKeepAlive(int64_t id, int64_t* ttl, std::string* error) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse response;
  const bool ok = Try(
      "lease keep-alive",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        auto stub = etcdserverpb::Lease::NewStub(channel);
        auto stream = stub->LeaseKeepAlive(context);
        response.Clear();
        if (stream->Write(request)) {
          stream->WritesDone();
          if (stream->Read(&response)) {
            context->TryCancel();  // one answer is all this call wants
            stream->Finish();
            return grpc::Status::OK;
          }
        }
        return stream->Finish();
      },
      error);
  if (ok) *ttl = response.ttl();
  return ok;
}

bool EtcdClient::LeaseRevoke(int64_t id, std::string* error) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(id);
  etcdserverpb::LeaseRevokeResponse response;
  return Try(
      "lease revoke",
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
        return etcdserverpb::Lease::NewStub(channel)->LeaseRevoke(context, request, &response);
      },
      error);
}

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
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) stream->context.TryCancel();
  });
  const bool read = stream->rw->Read(first);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return read;
}

}  // namespace

std::unique_ptr<EtcdWatch> EtcdClient::WatchPrefix(const std::string& prefix, int64_t startRevision,
                                                   std::string* error) {
  const size_t n = options_.endpoints.size();
  const size_t first = current_.load() % n;
  std::string failures;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (first + i) % n;
    const std::string endpoint = options_.endpoints[index].HostPort();
    ++requests_;
    const auto connectBy =
        std::chrono::system_clock::now() + std::chrono::milliseconds(options_.requestTimeoutMs);
    auto stream = std::make_unique<EtcdWatch::Stream>();
    const std::shared_ptr<grpc::Channel> channel = Channel(index);
    if (!channel->WaitForConnected(connectBy)) {
      failures += (failures.empty() ? "" : "; ") + endpoint + ": not reachable";
      Rebuild(index);
      continue;
    }
    stream->stub = etcdserverpb::Watch::NewStub(channel);
    stream->rw = stream->stub->Watch(&stream->context);
    etcdserverpb::WatchRequest request;
    auto* create = request.mutable_create_request();
    create->set_key(prefix);
    create->set_range_end(EtcdPrefixEnd(prefix));
    create->set_start_revision(startRevision);
    etcdserverpb::WatchResponse first;
    if (stream->rw->Write(request) && ReadWithin(stream.get(), &first, connectBy)) {
      // A member confirms a watch on its own, quorum or not: only events
      // (committed by a quorum) count as etcd answering.
      if (first.events_size() > 0) Answered();
      current_ = index;
      // Anything but the plain confirmation (a compaction notice) is the
      // first thing Next hands out.
      if (!first.created() || first.canceled() || first.events_size() > 0) {
        stream->pending = std::make_unique<etcdserverpb::WatchResponse>(std::move(first));
      }
      std::unique_ptr<EtcdWatch> watch(new EtcdWatch(this, std::move(stream), endpoint));
      return watch;
    }
    stream->context.TryCancel();
    const grpc::Status status = stream->rw->Finish();
    failures += (failures.empty() ? "" : "; ") + Describe(endpoint, status);
    Rebuild(index);
  }
  current_ = (first + 1) % n;
  *error = "watch: no etcd endpoint answered: " + failures;
  return nullptr;
}

EtcdWatch::EtcdWatch(EtcdClient* client, std::unique_ptr<Stream> stream, std::string endpoint)
    : client_(client), stream_(std::move(stream)), endpoint_(std::move(endpoint)) {}

EtcdWatch::~EtcdWatch() {
  Cancel();
  Finish();
}

bool EtcdWatch::Next(etcdserverpb::WatchResponse* response) {
  if (stream_->finished) return false;
  if (stream_->pending) {
    *response = std::move(*stream_->pending);
    stream_->pending.reset();
    return true;
  }
  if (!stream_->rw->Read(response)) return false;
  // Progress and cancellation come from the member alone; events were
  // committed by a quorum.
  if (response->events_size() > 0) client_->Answered();
  return true;
}

bool EtcdWatch::RequestProgress() {
  etcdserverpb::WatchRequest request;
  request.mutable_progress_request();
  std::lock_guard<std::mutex> lock(writeMu_);
  return stream_->rw->Write(request);
}

void EtcdWatch::Cancel() { stream_->context.TryCancel(); }

std::string EtcdWatch::Finish() {
  if (!stream_->finished) {
    stream_->finished = true;
    stream_->status = stream_->rw->Finish();
  }
  return Describe(endpoint_, stream_->status);
}

}  // namespace bk
