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

#include "bench/reencrypt/rekey_bench_support.h"
#include "history/history_schema.h"
#include "history/history_seed.h"
#include "history/sqlite_history_adapter.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/log/log_proxy.h"
#include "support/promise.h"

namespace fs = std::filesystem;

namespace {

using bench::Die;
using bench::DieUnless;
using bench::RatioReporter;
using bench::RawCipher;
using bench::RunBkctl;

const uint64_t kRecords = 20000;
const int kBatch = 500;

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

// --- shared set-up ----------------------------------------------------------

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/bkcore-bench-rekey-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base + "/root";
    ::setenv("BKCORE_HOME", root.c_str(), 1);
    if (const bk::Status made = bk::KeyManager::Init(root); !made.ok()) Die(made.message());
    pristine = base + "/pristine.db";
    DieUnless(bk::SeedHistoryRecords(pristine, kRecords));
    const bk::StatusOr<uint32_t> rotated = bk::KeyManager::Rotate();
    if (!rotated.ok()) Die(rotated.status().message());  // every value now stale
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
  bench::TimeRuns(
      state, kRecords, [&s] { return s.Copy(s.pristine, "work.db"); },
      [](const std::string& path) {
        bk::SqliteHistoryAdapter::Options options;
        options.path = path;
        bk::SqliteHistoryAdapter adapter(options);
        return bench::RunAdapter(adapter);
      });
}
BENCHMARK(BM_HistoryRekey)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HistoryRekey_Baseline(benchmark::State& state) {
  Setup& s = TheSetup();
  bench::TimeRuns(
      state, kRecords, [&s] { return s.Copy(s.rawPristine, "raw-work.db"); },
      [&s](const std::string& path) {
        RawRekey(path, s.raw);
        return true;
      });
}
BENCHMARK(BM_HistoryRekey_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- peak RSS of bkctl rekey ------------------------------------------------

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
  bench::PrintRatios(reporter, "BM_HistoryRekey", "history re-encryption");
  bench::PrintPeakRssRatio([](uint64_t records) { return RekeyPeakRss(TheSetup().base, records); });
  benchmark::Shutdown();
  return 0;
}
