// Log statement cost next to spdlog's own calls in the same run:
//  - a filtered-out BK_LOG vs a filtered-out spdlog call (allocations counted);
//  - an enabled BK_LOG to a rotating file vs spdlog writing the same text to
//    a rotating file sink of the same configuration, in separate loops and
//    alternating in one loop (the headline figure on a shared machine).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/allocation_count.h"
#include "bench/paired_timing.h"
#include "support/log.h"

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
  uint64_t before = bk::bench::Allocations();
  for (auto _ : state) {
    BK_LOG(1, "SimpleCmdDispatcher", 0) << "sending to node " << kNode;
  }
  state.counters["allocs_per_call"] = static_cast<double>(bk::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogFiltered);

void BM_LogFiltered_Baseline(benchmark::State& state) {
  auto logger = BaselineLogger(TempPath("filtered"), spdlog::level::warn);
  uint64_t before = bk::bench::Allocations();
  for (auto _ : state) {
    logger->debug("sending to node {}", kNode);
  }
  state.counters["allocs_per_call"] = static_cast<double>(bk::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
  unlink(TempPath("filtered").c_str());
}
BENCHMARK(BM_LogFiltered_Baseline);

void BM_LogToFile(benchmark::State& state) {
  std::string path = TempPath("bk");
  bk::log::SetFile(path);
  bk::log::SetLevel(0);
  BK_LOG(2, "SimpleCmdDispatcher", 0) << "warm-up";  // the logger and this thread's stream
  const uint64_t before = bk::bench::Allocations();
  for (auto _ : state) {
    BK_LOG(2, "SimpleCmdDispatcher", 0) << "sending to node " << kNode;
  }
  state.counters["allocs_per_call"] = static_cast<double>(bk::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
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
  const uint64_t before = bk::bench::Allocations();
  for (auto _ : state) {
    // The same record text the library writes.
    logger->info("[{}] [req {}] {}:{} sending to node {}", module, 0, function, 123, kNode);
  }
  state.counters["allocs_per_call"] = static_cast<double>(bk::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
  logger->flush();
  unlink(path.c_str());
}
BENCHMARK(BM_LogToFile_Baseline);

// The enabled statement and spdlog's own call alternating in batches of 100
// records (see bench/paired_timing.h): the headline ratio on a shared machine.
void BM_LogToFilePaired(benchmark::State& state) {
  const std::string ourPath = TempPath("bk-paired");
  const std::string basePath = TempPath("spd-paired");
  bk::log::SetFile(ourPath);
  bk::log::SetLevel(0);
  auto logger = BaselineLogger(basePath, spdlog::level::trace);
  const std::string module = "SimpleCmdDispatcher";
  const std::string function = "SimpleCmdDispatcher::ExecuteNow()";
  BK_LOG(2, "SimpleCmdDispatcher", 0) << "warm-up";
  constexpr int kBatch = 100;
  auto ours = [&] {
    for (int k = 0; k < kBatch; ++k)
      BK_LOG(2, "SimpleCmdDispatcher", 0) << "sending to node " << kNode;
  };
  auto theirs = [&] {
    for (int k = 0; k < kBatch; ++k)
      logger->info("[{}] [req {}] {}:{} sending to node {}", module, 0, function, 123, kNode);
  };
  uint64_t ourAllocations = 0;
  bk::bench::RunPaired(
      state, kBatch,
      [&] {
        const uint64_t a0 = bk::bench::Allocations();
        ours();
        ourAllocations += bk::bench::Allocations() - a0;
      },
      theirs);
  state.counters["allocs_per_record"] =
      static_cast<double>(ourAllocations) / static_cast<double>(state.iterations() * kBatch);
  bk::log::Flush();
  logger->flush();
  bk::log::SetLevel(5);
  unlink(ourPath.c_str());
  unlink(basePath.c_str());
}
BENCHMARK(BM_LogToFilePaired)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
