// What the history re-encryption benchmarks share (SQLite and PostgreSQL):
// the raw pipeline's bare AES-256-GCM, process CPU time, a reporter that keeps
// each run's throughput for the ratio, and bkctl run as a child for its peak
// RSS. Benchmarks only; single-threaded use.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "history/database_adapter_interface.h"
#include "platform/status/status.h"
#include "support/promise.h"

namespace bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Dies with the cause of a step that failed.
inline void DieUnless(const bk::Status& status) {
  if (!status.ok()) Die(status.message());
}

// The raw pipeline's cipher: bare EVP AES-256-GCM with base64 text.

class RawCipher {
 public:
  RawCipher() : ctx_(EVP_CIPHER_CTX_new()) {
    RAND_bytes(oldKey_, sizeof(oldKey_));
    RAND_bytes(newKey_, sizeof(newKey_));
  }
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx_); }

  std::string Seal(const unsigned char* key, const std::string& plain) {
    std::vector<unsigned char> sealed(12 + plain.size() + 16);
    RAND_bytes(sealed.data(), 12);
    int len = 0;
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, sealed.data());
    EVP_EncryptUpdate(ctx_, sealed.data() + 12, &len,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, sealed.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size());
    std::string text(4 * ((sealed.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), sealed.data(),
                    static_cast<int>(sealed.size()));
    return text;
  }

  bool Open(const unsigned char* key, const std::string& text, std::string* plain) {
    std::vector<unsigned char> sealed(text.size());
    int n = EVP_DecodeBlock(sealed.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
    if (n < 28) return false;
    const int size = n - 28;
    plain->resize(static_cast<size_t>(size));
    int len = 0;
    EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, sealed.data());
    EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(&(*plain)[0]), &len,
                      sealed.data() + 12, size);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + size);
    return EVP_DecryptFinal_ex(ctx_, reinterpret_cast<unsigned char*>(&(*plain)[0]) + len, &len) ==
           1;
  }

  const unsigned char* oldKey() const { return oldKey_; }
  const unsigned char* newKey() const { return newKey_; }

 private:
  EVP_CIPHER_CTX* ctx_;
  unsigned char oldKey_[32];
  unsigned char newKey_[32];
};

// CPU seconds (user + system, every thread) this process has used: the
// adapter works on its own thread, and the machine may be shared, so the
// ratio is also given in process CPU time, which other load does not skew.
inline double ProcessCpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Keeps the throughput and CPU cost of every run beside printing them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) itemsPerSecond[run.benchmark_name()] = it->second;
      it = run.counters.find("cpu_us_per_record");
      if (it != run.counters.end()) cpuPerRecord[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The figure of the first run whose name starts with `prefix`.
  static double Find(const std::map<std::string, double>& figures, const std::string& prefix) {
    for (const auto& entry : figures)
      if (entry.first.rfind(prefix, 0) == 0) return entry.second;
    return 0;
  }
  std::map<std::string, double> itemsPerSecond;
  std::map<std::string, double> cpuPerRecord;
};

// Runs bkctl with `args`, output discarded; returns the child's peak RSS (KiB).
inline long RunBkctl(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(BKCTL_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("bkctl " + args[0] + " failed");
  return usage.ru_maxrss;
}

// One run per iteration: `prepare` (not timed) returns the run's input and
// `work` does the run, false on failure. Records the throughput (records per
// second) and the process CPU time per record.
template <class Prepare, class Work>
void TimeRuns(benchmark::State& state, uint64_t records, Prepare prepare, Work work) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto input = prepare();
    state.ResumeTiming();
    const double start = ProcessCpuSeconds();
    if (!work(input)) {
      state.SkipWithError("run failed");
      break;
    }
    cpu += ProcessCpuSeconds() - start;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.counters["cpu_us_per_record"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * records);
}

// Runs a history adapter to its result; true on success.
inline bool RunAdapter(DatabaseAdapterInterface& adapter) {
  uint64_t progress = 0;
  return tavo::wait_and_take(*adapter.UpdateHistoryRecords(progress, 0)) == 0;
}

// Prints benchmark `name` (and `name`_Baseline) as ratios of throughput and
// of process CPU time.
inline void PrintRatios(const RatioReporter& reporter, const std::string& name,
                        const std::string& what) {
  const double adapter = RatioReporter::Find(reporter.itemsPerSecond, name + "/");
  const double raw = RatioReporter::Find(reporter.itemsPerSecond, name + "_Baseline");
  const double adapterCpu = RatioReporter::Find(reporter.cpuPerRecord, name + "/");
  const double rawCpu = RatioReporter::Find(reporter.cpuPerRecord, name + "_Baseline");
  if (adapter > 0 && raw > 0 && adapterCpu > 0) {
    std::printf(
        "%s: throughput adapter %.0f records/s, raw pipeline %.0f records/s, ratio %.2f; process "
        "CPU adapter %.1f us/record, raw pipeline %.1f us/record, ratio %.2f (goal >= 0.7)\n",
        what.c_str(), adapter, raw, adapter / raw, adapterCpu, rawCpu, rawCpu / adapterCpu);
  }
}

// Measures `peakRss(records)` (KiB) at the two sizes of BKCORE_BENCH_RSS_SIZES
// ("small,large"; default 5000,50000; 0,0 skips) and prints their ratio.
inline void PrintPeakRssRatio(const std::function<long(uint64_t)>& peakRss) {
  const char* sizes = std::getenv("BKCORE_BENCH_RSS_SIZES");
  unsigned long long small = 5000, large = 50000;
  if (sizes && std::sscanf(sizes, "%llu,%llu", &small, &large) != 2) {
    Die("bad BKCORE_BENCH_RSS_SIZES");
  }
  if (small == 0 || large == 0) return;
  const long a = peakRss(small);
  const long b = peakRss(large);
  std::printf("peak RSS %llu vs %llu records: ratio %.2f (goal within 20%%)\n", large, small,
              static_cast<double>(b) / static_cast<double>(a));
}

}  // namespace bench
