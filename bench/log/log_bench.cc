// Log statement cost next to spdlog's own calls in the same run:
//  - a filtered-out BK_LOG vs a filtered-out spdlog call (allocations counted);
//  - an enabled BK_LOG to a rotating file vs spdlog writing the same text to
//    a rotating file sink of the same configuration.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "support/log.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::string kNode = "10.1.1.5";

std::string TempPath(const char* tag) {
  return "/tmp/bkcore-bench-" + std::string(tag) + "-" + std::to_string(getpid()) + ".log";
}

std::shared_ptr<spdlog::logger> BaselineLogger(const std::string& path,
                                               spdlog::level::level_enum lvl) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 16 * 1024 * 1024, 3);
  auto logger = std::make_shared<spdlog::logger>("baseline", sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%f %l %v");
  logger->set_level(lvl);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

void BM_LogFiltered(benchmark::State& state) {
  bk::log::SetLevel(3);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    BK_LOG(1, "SimpleCmdDispatcher", 0) << "sending to node " << kNode;
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogFiltered);

void BM_LogFiltered_Baseline(benchmark::State& state) {
  auto logger = BaselineLogger(TempPath("filtered"), spdlog::level::warn);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    logger->debug("sending to node {}", kNode);
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  unlink(TempPath("filtered").c_str());
}
BENCHMARK(BM_LogFiltered_Baseline);

void BM_LogToFile(benchmark::State& state) {
  std::string path = TempPath("bk");
  bk::log::SetFile(path);
  bk::log::SetLevel(0);
  BK_LOG(2, "SimpleCmdDispatcher", 0) << "warm-up";  // the logger and this thread's stream
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    BK_LOG(2, "SimpleCmdDispatcher", 0) << "sending to node " << kNode;
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  bk::log::Flush();
  bk::log::SetLevel(5);
  unlink(path.c_str());
}
BENCHMARK(BM_LogToFile);

void BM_LogToFile_Baseline(benchmark::State& state) {
  std::string path = TempPath("spd");
  auto logger = BaselineLogger(path, spdlog::level::trace);
  const std::string module = "SimpleCmdDispatcher";
  const std::string function = "SimpleCmdDispatcher::ExecuteNow()";
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // The same record text the library writes.
    logger->info("[{}] [req {}] {}:{} sending to node {}", module, 0, function, 123, kNode);
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  logger->flush();
  unlink(path.c_str());
}
BENCHMARK(BM_LogToFile_Baseline);

}  // namespace

BENCHMARK_MAIN();
