// PairedTiming: a figure and its baseline measured alternately in one loop.
//
// On a shared machine, two loops run one after the other see different load.
// Here each Google Benchmark iteration runs one batch of the measured code and
// one batch of its baseline (which goes first alternates), and the figures
// are the medians of the per-call times of the batches, in the thread's CPU
// time and in wall time. Single-threaded; used only by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bk {
namespace bench {

struct PairedResult {
  double cpuNs, baseCpuNs, wallNs, baseWallNs;
};

template <typename Ours, typename Theirs>
PairedResult RunPaired(benchmark::State& state, int batch, Ours ours, Theirs theirs) {
  auto cpuNow = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto wallNow = [] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
  };
  std::vector<double> cpu[2], wall[2];  // [0] ours, [1] the baseline
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn == 0) == oursFirst ? 0 : 1;
      const double c0 = cpuNow(), w0 = wallNow();
      if (side == 0) {
        ours();
      } else {
        theirs();
      }
      const double c1 = cpuNow(), w1 = wallNow();
      cpu[side].push_back((c1 - c0) / batch);
      wall[side].push_back((w1 - w0) / batch);
    }
    oursFirst = !oursFirst;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  PairedResult r{median(cpu[0]), median(cpu[1]), median(wall[0]), median(wall[1])};
  state.counters["cpu_ns"] = r.cpuNs;
  state.counters["base_cpu_ns"] = r.baseCpuNs;
  state.counters["cpu_ratio"] = r.cpuNs / r.baseCpuNs;
  state.counters["wall_ns"] = r.wallNs;
  state.counters["base_wall_ns"] = r.baseWallNs;
  state.counters["wall_ratio"] = r.wallNs / r.baseWallNs;
  return r;
}

}  // namespace bench
}  // namespace bk
