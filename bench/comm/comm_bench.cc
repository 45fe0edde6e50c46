// Request round trips to a node agent on loopback through the gRPC layer
// (SendRequestPersistentResume: serialize, send, complete on a layer thread,
// parse, deliver to the target, wake the sender) next to raw gRPC generic
// unary calls in the same run, with the same payload, the same agent and the
// same number of sending threads, each with one request in flight. Two raw
// baselines:
//  - raw, own queue: each sender drives its call on its own completion queue
//    and is woken by gRPC itself (the least any client can do);
//  - raw, completion threads: the calls complete on two threads draining
//    their queues, which parse the reply and wake the sender, as the layer
//    must (its resumes never run inside the sending call). The difference to
//    this one is the layer's own cost.
//
// Figures: requests per second over all threads, and the median round trip.
// Each side runs kRounds rounds, interleaved, and keeps its best round; the
// table at the end gives the ratios layer / raw.
#include <benchmark/benchmark.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/resume_adapters.h"
#include "node/node_agent.h"
#include "node/node_agent_service.h"
#include "platform/comm/grpc_layer.h"
#include "platform/log/log_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr auto kRoundLength = std::chrono::milliseconds(1000);
constexpr int kTimeoutMs = 5000;

struct Figures {
  double requestsPerSecond = 0;
  double medianUs = 0;
  long failures = 0;
};

struct Best {
  Figures layer;
  Figures raw;
  Figures rawThreads;
} g_best;

// The agent every round talks to, started once.
struct Bench {
  Bench() {
    bk::log::SetLevel(4);
    bk::NodeAgentOptions options;
    options.listenIp = "127." + std::to_string(1 + getpid() % 250) + ".200.2";
    options.port = 0;
    options.threads = 2;
    agent = std::make_unique<bk::NodeAgent>(options);
    if (const bk::Status started = agent->Start(); !started.ok()) {
      std::fprintf(stderr, "cannot start the node agent: %s\n", started.message().c_str());
      std::exit(1);
    }
    BasicCommand command;
    command.add_upsessionid(agent->sessionId());
    command.set_requestnumber(1);
    command.set_commandcode(bk::NodeAgentService::kPing);
    ping = command;
    payload = command.SerializeAsString();
  }
  std::string ip() const { return agent->options().listenIp; }

  std::unique_ptr<bk::NodeAgent> agent;
  BasicCommand ping;
  std::string payload;
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// Runs `oneRequest` in a closed loop on kThreads threads for one round.
// oneRequest returns false on a failed request.
template <class MakeSender>
Figures RunRound(MakeSender makeSender) {
  std::vector<std::vector<double>> latencies(kThreads);
  std::atomic<long> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto send = makeSender();
      latencies[t].reserve(100000);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (;;) {
        auto start = Clock::now();
        if (start >= end) break;
        if (!send()) ++failures;
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  auto start = Clock::now();
  end = start + kRoundLength;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.failures = failures.load();
  f.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    f.medianUs = all[all.size() / 2];
  }
  return f;
}

bool ParseReply(const grpc::ByteBuffer& reply);

void Report(benchmark::State& state, const Figures& f, Figures* best) {
  state.counters["req_per_s"] = f.requestsPerSecond;
  state.counters["median_us"] = f.medianUs;
  state.counters["failures"] = static_cast<double>(f.failures);
  best->requestsPerSecond = std::max(best->requestsPerSecond, f.requestsPerSecond);
  if (best->medianUs == 0 || f.medianUs < best->medianUs) best->medianUs = f.medianUs;
  best->failures += f.failures;
}

// The target of the layer's adapters: wakes its sending thread.
class Waiter {
 public:
  void operator()(BasicCommand* reply, ResumeStatus status) {
    bool ok = status == RESUME_OK && reply &&
              reply->GetExtension(GenericReply::cmd).resultcode_size() > 0 &&
              reply->GetExtension(GenericReply::cmd).resultcode(0) == 0;
    std::lock_guard<std::mutex> lock(mu_);
    ok_ = ok;
    done_ = true;
    cv_.notify_one();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

void BM_LayerRoundTrip(benchmark::State& state) {
  Bench& bench = TheBench();
  bk::GrpcLayerOptions options;
  options.nodePort = bench.agent->port();
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) return state.SkipWithError(made.status().message().c_str());
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  Connection connection = layer->GetConnection(bench.ip());
  for (auto _ : state) {
    Figures f = RunRound([&] {
      auto waiter = std::make_shared<Waiter>();
      return [&, waiter] {
        if (!layer->SendRequestPersistentResume<BasicCommand>(connection, "NodeAgent", &bench.ping,
                                                              *waiter, 0, kTimeoutMs)) {
          return false;
        }
        return waiter->Wait();
      };
    });
    Report(state, f, &g_best.layer);
  }
}

void BM_RawGrpcRoundTrip(benchmark::State& state) {
  Bench& bench = TheBench();
  auto channel = grpc::CreateChannel(bk::HostPort(bench.ip(), bench.agent->port()),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string method = bk::MethodForService("NodeAgent");
  for (auto _ : state) {
    Figures f = RunRound([&] {
      auto cq = std::make_shared<grpc::CompletionQueue>();
      return [&, cq] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(kTimeoutMs));
        std::string payload = bench.ping.SerializeAsString();
        grpc::Slice slice(payload);
        grpc::ByteBuffer request(&slice, 1), reply;
        grpc::Status status;
        auto call = stub.PrepareUnaryCall(&context, method, request, cq.get());
        call->StartCall();
        call->Finish(&reply, &status, &context);
        void* tag;
        bool ok;
        if (!cq->Next(&tag, &ok) || !status.ok()) return false;
        return ParseReply(reply);  // the same work the layer's adapters do
      };
    });
    Report(state, f, &g_best.raw);
  }
}

// Parses a reply as the layer's adapters do; true when it says success.
bool ParseReply(const grpc::ByteBuffer& reply) {
  std::vector<grpc::Slice> slices;
  reply.Dump(&slices);
  std::string bytes;
  for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  BasicCommand parsed;
  parsed.ParseFromString(bytes);
  const GenericReply& generic = parsed.GetExtension(GenericReply::cmd);
  return generic.resultcode_size() > 0 && generic.resultcode(0) == 0;
}

// One raw call completed by a completion thread.
struct RawCall {
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::mutex* mu;
  std::condition_variable* cv;
  bool* done;
  bool* ok;
};

void BM_RawGrpcCompletionThreads(benchmark::State& state) {
  Bench& bench = TheBench();
  auto channel = grpc::CreateChannel(bk::HostPort(bench.ip(), bench.agent->port()),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string method = bk::MethodForService("NodeAgent");
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::vector<std::thread> drainers;
  for (int i = 0; i < 2; ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
  for (auto& q : queues) {
    grpc::CompletionQueue* cq = q.get();
    drainers.emplace_back([cq] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
        auto* call = static_cast<RawCall*>(tag);
        bool good = call->status.ok() && ParseReply(call->reply);
        std::lock_guard<std::mutex> lock(*call->mu);
        *call->ok = good;
        *call->done = true;
        call->cv->notify_one();
      }
    });
  }
  std::atomic<unsigned> next{0};
  for (auto _ : state) {
    Figures f = RunRound([&] {
      struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
      };
      auto slot = std::make_shared<Slot>();
      return [&, slot] {
        auto call = std::make_unique<RawCall>();
        call->mu = &slot->mu;
        call->cv = &slot->cv;
        call->done = &slot->done;
        call->ok = &slot->ok;
        call->context.set_deadline(std::chrono::system_clock::now() +
                                   std::chrono::milliseconds(kTimeoutMs));
        std::string payload = bench.ping.SerializeAsString();
        grpc::Slice slice(payload);
        grpc::ByteBuffer request(&slice, 1);
        grpc::CompletionQueue* cq = queues[next.fetch_add(1) % queues.size()].get();
        call->reader = stub.PrepareUnaryCall(&call->context, method, request, cq);
        call->reader->StartCall();
        call->reader->Finish(&call->reply, &call->status, call.get());
        std::unique_lock<std::mutex> lock(slot->mu);
        slot->cv.wait(lock, [&] { return slot->done; });
        slot->done = false;
        return slot->ok;
      };
    });
    Report(state, f, &g_best.rawThreads);
  }
  for (auto& q : queues) q->Shutdown();
  for (auto& t : drainers) t.join();
}

constexpr int kRounds = 5;
BENCHMARK(BM_RawGrpcCompletionThreads)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawGrpcRoundTrip)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerRoundTrip)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Rounds of the two sides alternate in random order, so that a slow spell
  // of a shared machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, &interleave[0]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& l = g_best.layer;
  const Figures& r = g_best.raw;
  const Figures& t = g_best.rawThreads;
  if (l.requestsPerSecond == 0 || r.requestsPerSecond == 0 || t.requestsPerSecond == 0) return 0;
  std::printf("\n%d sending threads, one request in flight each; best of %d rounds of %lld ms\n",
              kThreads, kRounds, static_cast<long long>(kRoundLength.count()));
  std::printf("| figure | layer | baseline | value | ratio | goal |\n|---|---|---|---|---|---|\n");
  const struct {
    const char* name;
    const Figures& base;
  } baselines[] = {{"raw gRPC, completion threads", t}, {"raw gRPC, own queue", r}};
  for (const auto& b : baselines) {
    std::printf("| requests/s | %.0f | %s | %.0f | %.2fx | >= 0.85x |\n", l.requestsPerSecond,
                b.name, b.base.requestsPerSecond, l.requestsPerSecond / b.base.requestsPerSecond);
    std::printf("| median latency (us) | %.1f | %s | %.1f | %.2fx | <= 1.15x |\n", l.medianUs,
                b.name, b.base.medianUs, l.medianUs / b.base.medianUs);
  }
  std::printf("failed requests: layer %ld, raw own queue %ld, raw completion threads %ld\n",
              l.failures, r.failures, t.failures);
  return 0;
}
