// The key-version scan that `bkctl key retire` and `bkctl rekey --status` go
// by, next to its baseline in the same run:
//  - BM_RetireScan: ScanSecretKeys over an installation root whose history
//    holds BKCORE_BENCH_SCAN_RECORDS records (default 1,000,000), six
//    ciphertexts each: the key files, the IAM password and every history
//    value, each value's key version read from its header;
//  - BM_RetireScan_Baseline: a bare SQLite read of the same six columns of
//    every row (sqlite3_column_text and its length), nothing else.
// The records are filled with a few real vault ciphertexts (the scan never
// decrypts), so setting up a million records takes seconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "history/history_schema.h"
#include "history/sqlite_history_adapter.h"
#include "platform/db/sqlite_db.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/log/log_proxy.h"
#include "platform/security/vault.h"
#include "reencrypt/secret_key_scan.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_key_scan: %s\n", what.c_str());
  std::exit(1);
}

void DieUnless(const bk::Status& status) {
  if (!status.ok()) Die(status.message());
}

uint64_t Records() {
  const char* text = std::getenv("BKCORE_BENCH_SCAN_RECORDS");
  return text ? std::strtoull(text, nullptr, 10) : 1000000;
}

struct Setup {
  Setup() : records(Records()) {
    char tmpl[] = "/tmp/bkcore-bench-scan-XXXXXX";
    base = ::mkdtemp(tmpl);
    const std::string root = base + "/root";
    ::setenv("BKCORE_HOME", root.c_str(), 1);
    if (const bk::Status made = bk::KeyManager::Init(root); !made.ok()) Die(made.message());
    std::vector<std::string> ciphers(16);
    for (size_t i = 0; i < ciphers.size(); ++i) {
      if (SecuritySS::VaultEncryptInfo(std::string(48, 'a' + static_cast<char>(i)), ciphers[i]))
        Die("vault encrypt failed");
    }
    bk::SqliteDb db;
    DieUnless(db.Open(bk::DefaultHistoryDbPath(), 10000, bk::SqliteDb::kCreate));
    DieUnless(bk::CreateHistorySchema(db));
    DieUnless(db.Exec("BEGIN"));
    std::string sql = "INSERT INTO history (ID";
    std::string values;
    const auto& fields = bk::HistorySecretFields();
    for (size_t i = 0; i < fields.size(); ++i) {
      sql += ", " + fields[i];
      values += ", ?" + std::to_string(i + 2);
    }
    bk::StatusOr<bk::SqliteStatement> prepared = db.Prepare(sql + ") VALUES (?1" + values + ")");
    DieUnless(prepared.status());
    bk::SqliteStatement& insert = *prepared;
    for (uint64_t id = 1; id <= records; ++id) {
      insert.BindInt64(1, static_cast<int64_t>(id));
      for (size_t i = 0; i < fields.size(); ++i)
        insert.BindText(static_cast<int>(i + 2), ciphers[(id + i) % ciphers.size()]);
      if (insert.Step() != SQLITE_DONE) DieUnless(db.Cause("insert"));
      insert.Reset();
    }
    DieUnless(db.Exec("COMMIT"));
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  uint64_t records;
  std::string base;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_RetireScan(benchmark::State& state) {
  Setup& s = TheSetup();
  bk::SqliteHistoryAdapter adapter;
  for (auto _ : state) {
    bk::SecretKeyReport report;
    bk::ScanSecretKeys(&adapter, &report);
    if (!report.historyKnown || report.history.records != s.records) {
      state.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(report.BlockersBelow(1).size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.records));
}
BENCHMARK(BM_RetireScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RetireScan_Baseline(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(bk::DefaultHistoryDbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr))
      Die("open failed");
    std::string sql = "SELECT ";
    const auto& fields = bk::HistorySecretFields();
    for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + fields[i];
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, (sql + " FROM history").c_str(), -1, &select, nullptr);
    uint64_t bytes = 0;
    uint64_t rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
        const unsigned char* text = sqlite3_column_text(select, i);
        bytes += static_cast<uint64_t>(sqlite3_column_bytes(select, i)) + (text ? text[0] : 0);
      }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (rows != s.records) Die("baseline read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.records));
}
BENCHMARK(BM_RetireScan_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bk::log::SetLevel(4);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
