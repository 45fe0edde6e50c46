// History re-encryption next to its baseline in the same run:
//  - BM_HistoryRekey: SqliteHistoryAdapter re-encrypting every secret
//    field of kRecords history records (vault decrypt + encrypt, key version
//    checks, batches of 500 in one transaction each);
//  - BM_HistoryRekey_Baseline: the same number of AES-256-GCM decryptions
//    and encryptions with bare EVP calls (base64 text, fresh random nonce) and
//    the same batched SQLite SELECT / UPDATE / COMMIT, without the adapter.
// The ratio of their throughputs is printed at the end (goal >= 0.7).
//
// Then the peak RSS of `bkctl rekey` (child process, wait4) over roots of
// two sizes, BKCORE_BENCH_RSS_SIZES="small,large" (default 5000,50000 to
// keep the run short; 100000,1000000 for the recorded figure; 0,0 skips it): memory must not grow
// with the number of records (goal: within 20%).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/history_schema.h"
#include "platform/db/history_seed.h"
#include "platform/db/sqlite_history_adapter.h"
#include "platform/log/log_proxy.h"
#include "platform/security/key_manager.h"
#include "query/promise.h"

namespace fs = std::filesystem;

namespace {

const uint64_t kRecords = 20000;
const int kBatch = 500;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_reencrypt: %s\n", what.c_str());
  std::exit(1);
}

// --- raw pipeline: bare EVP AES-256-GCM with base64 text -------------------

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

sqlite3* OpenDb(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    Die("cannot open " + path);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  return db;
}

std::string SecretColumns() {
  std::string cols;
  for (const std::string& f : bk::HistorySecretFields()) cols += ", " + f;
  return cols;
}

std::string UpdateSql() {
  std::string sql = "UPDATE history SET ";
  const auto& fields = bk::HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i)
    sql += (i ? ", " : "") + fields[i] + " = ?" + std::to_string(i + 2);
  return sql + " WHERE ID = ?1";
}

// Rewrites every secret of a copy of the seeded table as raw ciphertext under
// the raw pipeline's old key (plain texts of the same length as the seed's).
void MakeRawTable(const std::string& path, RawCipher& raw) {
  sqlite3* db = OpenDb(path);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, UpdateSql().c_str(), -1, &update, nullptr);
  for (uint64_t id = 1; id <= kRecords; ++id) {
    sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(id));
    for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i) {
      std::string plain(48, 'a' + static_cast<char>(id % 26));
      std::string text = raw.Seal(raw.oldKey(), plain);
      sqlite3_bind_text(update, static_cast<int>(i + 2), text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(update) != SQLITE_DONE) Die("raw table update failed");
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The raw pipeline over one table: batches of kBatch rows, one transaction
// each; every value decrypted under the old key and sealed under the new one.
void RawRekey(const std::string& path, RawCipher& raw) {
  sqlite3* db = OpenDb(path);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  const std::string selectSql =
      "SELECT ID" + SecretColumns() + " FROM history WHERE ID > ?1 ORDER BY ID LIMIT ?2";
  sqlite3_prepare_v2(db, selectSql.c_str(), -1, &select, nullptr);
  sqlite3_prepare_v2(db, UpdateSql().c_str(), -1, &update, nullptr);
  const size_t fields = bk::HistorySecretFields().size();
  sqlite3_int64 cursor = 0;
  std::vector<std::pair<sqlite3_int64, std::vector<std::string>>> batch;
  std::string plain;
  for (;;) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    batch.clear();
    sqlite3_bind_int64(select, 1, cursor);
    sqlite3_bind_int64(select, 2, kBatch);
    while (sqlite3_step(select) == SQLITE_ROW) {
      cursor = sqlite3_column_int64(select, 0);
      std::vector<std::string> fresh(fields);
      for (size_t i = 0; i < fields; ++i) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, int(i + 1)));
        const int size = sqlite3_column_bytes(select, int(i + 1));
        if (!raw.Open(raw.oldKey(), std::string(text, size), &plain)) Die("raw open failed");
        fresh[i] = raw.Seal(raw.newKey(), plain);
      }
      batch.emplace_back(cursor, std::move(fresh));
    }
    sqlite3_reset(select);
    for (const auto& row : batch) {
      sqlite3_bind_int64(update, 1, row.first);
      for (size_t i = 0; i < fields; ++i)
        sqlite3_bind_text(update, int(i + 2), row.second[i].data(), int(row.second[i].size()),
                          SQLITE_TRANSIENT);
      if (sqlite3_step(update) != SQLITE_DONE) Die("raw update failed");
      sqlite3_reset(update);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (batch.empty()) break;
  }
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// CPU seconds (user + system, every thread) this process has used: the
// adapter works on its own thread, and the machine may be shared, so the
// ratio is also given in process CPU time, which other load does not skew.
double ProcessCpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- shared set-up ----------------------------------------------------------

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/bkcore-bench-rekey-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base + "/root";
    ::setenv("BKCORE_HOME", root.c_str(), 1);
    std::string error;
    if (!bk::KeyManager::Init(root, &error)) Die(error);
    pristine = base + "/pristine.db";
    if (!bk::SeedHistoryRecords(pristine, kRecords, &error)) Die(error);
    uint32_t version = 0;
    if (!bk::KeyManager::Rotate(&version, &error)) Die(error);  // every value now stale
    rawPristine = base + "/raw-pristine.db";
    fs::copy_file(pristine, rawPristine);
    MakeRawTable(rawPristine, raw);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // A fresh working copy of `from`.
  std::string Copy(const std::string& from, const char* name) const {
    const std::string to = base + "/" + name;
    std::error_code ec;
    fs::remove(to + "-wal", ec);
    fs::remove(to + "-shm", ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }
  std::string base, root, pristine, rawPristine;
  RawCipher raw;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_HistoryRekey(benchmark::State& state) {
  Setup& s = TheSetup();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bk::SqliteHistoryAdapter::Options options;
    options.path = s.Copy(s.pristine, "work.db");
    state.ResumeTiming();
    const double start = ProcessCpuSeconds();
    bk::SqliteHistoryAdapter adapter(options);
    uint64_t progress = 0;
    if (tavo::wait_and_take(*adapter.UpdateHistoryRecords(progress, 0)) != 0) {
      state.SkipWithError("adapter failed");
      break;
    }
    cpu += ProcessCpuSeconds() - start;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.counters["cpu_us_per_record"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * kRecords);
}
BENCHMARK(BM_HistoryRekey)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HistoryRekey_Baseline(benchmark::State& state) {
  Setup& s = TheSetup();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = s.Copy(s.rawPristine, "raw-work.db");
    state.ResumeTiming();
    const double start = ProcessCpuSeconds();
    RawRekey(path, s.raw);
    cpu += ProcessCpuSeconds() - start;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.counters["cpu_us_per_record"] =
      cpu * 1e6 / static_cast<double>(state.iterations() * kRecords);
}
BENCHMARK(BM_HistoryRekey_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

// --- peak RSS of bkctl rekey ------------------------------------------------

// Runs bkctl with `args`, output discarded; returns the child's peak RSS (KiB).
long RunBkctl(const std::vector<std::string>& args) {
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

long RekeyPeakRss(const std::string& base, uint64_t records) {
  const std::string root = base + "/rss-" + std::to_string(records);
  RunBkctl({"init", "--root", root});
  RunBkctl({"history", "seed", "--root", root, "--count", std::to_string(records)});
  RunBkctl({"key", "rotate", "--root", root});
  const auto start = std::chrono::steady_clock::now();
  const long rss = RunBkctl({"rekey", "--root", root});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bkctl rekey, %llu records: peak RSS %ld KiB, %.1f s\n",
              static_cast<unsigned long long>(records), rss, seconds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  bk::log::SetLevel(4);  // the adapter's milestones would interleave with the table
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double adapter = RatioReporter::Find(reporter.itemsPerSecond, "BM_HistoryRekey/");
  const double raw = RatioReporter::Find(reporter.itemsPerSecond, "BM_HistoryRekey_Baseline");
  const double adapterCpu = RatioReporter::Find(reporter.cpuPerRecord, "BM_HistoryRekey/");
  const double rawCpu = RatioReporter::Find(reporter.cpuPerRecord, "BM_HistoryRekey_Baseline");
  if (adapter > 0 && raw > 0 && adapterCpu > 0) {
    std::printf(
        "history re-encryption: throughput adapter %.0f records/s, raw pipeline %.0f records/s, "
        "ratio %.2f; process CPU adapter %.1f us/record, raw pipeline %.1f us/record, ratio %.2f "
        "(goal >= 0.7)\n",
        adapter, raw, adapter / raw, adapterCpu, rawCpu, rawCpu / adapterCpu);
  }

  const char* sizes = std::getenv("BKCORE_BENCH_RSS_SIZES");
  unsigned long long small = 5000, large = 50000;
  if (sizes && std::sscanf(sizes, "%llu,%llu", &small, &large) != 2)
    Die("bad BKCORE_BENCH_RSS_SIZES");
  if (small > 0 && large > 0) {
    const std::string base = TheSetup().base;
    const long a = RekeyPeakRss(base, small);
    const long b = RekeyPeakRss(base, large);
    std::printf("peak RSS %llu vs %llu records: ratio %.2f (goal within 20%%)\n", large, small,
                static_cast<double>(b) / static_cast<double>(a));
  }
  benchmark::Shutdown();
  return 0;
}
