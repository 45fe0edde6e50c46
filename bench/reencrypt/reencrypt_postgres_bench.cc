// History re-encryption on a PostgreSQL server (a throw-away cluster the
// benchmark starts itself, on a unix socket), next to its baseline in the
// same run:
//  - BM_PostgresHistoryRekey: PostgresHistoryAdapter re-encrypting every
//    secret field of kRecords records (vault decrypt + encrypt, key version
//    checks, advisory lock, batches of 500 rows, one transaction each);
//  - BM_PostgresHistoryRekey_Baseline: the raw pipeline, bare libpq with the
//    same batched SELECT ... FOR UPDATE / UPDATE / COMMIT statements (prepared)
//    and bare AES-256-GCM, without the adapter.
// Each iteration works on a fresh copy of its pristine database (CREATE
// DATABASE ... TEMPLATE, not timed). The ratio of their throughputs is
// printed at the end (goal >= 0.7).
//
// Then the peak RSS of `bkctl rekey` on installations made with
// `bkctl init --db` over tables of two sizes, BKCORE_BENCH_RSS_SIZES =
// "small,large" (default 5000,50000; 100000,1000000 for the recorded figure;
// 0,0 skips it). BKCORE_BENCH_PG_RECORDS sets kRecords (default 100000).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/reencrypt/rekey_bench_support.h"
#include "history/history_schema.h"
#include "history/postgres_history_adapter.h"
#include "history/postgres_history_table.h"
#include "platform/db/pg_connection.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/log/log_proxy.h"
#include "support/promise.h"
#include "tests/support/postgres_server.h"

namespace fs = std::filesystem;

namespace {

using bench::Die;
using bench::DieUnless;
using bench::RatioReporter;
using bench::RawCipher;
using bench::RunBkctl;

const int kBatch = 500;

uint64_t Records() {
  const char* text = std::getenv("BKCORE_BENCH_PG_RECORDS");
  return text ? std::strtoull(text, nullptr, 10) : 100000;
}

void Exec(bk::PgConnection& db, const std::string& sql) { DieUnless(db.Exec(sql, sql)); }

std::string SecretColumns() {
  std::string cols;
  for (const std::string& f : bk::HistorySecretFields()) cols += ", " + f;
  return cols;
}

// The statements the adapter runs for a table keyed by ID.
std::string SelectSql() {
  return "SELECT history.\"id\"::text AS walk_key" + SecretColumns() +
         " FROM history WHERE history.\"id\" > $1 ORDER BY history.\"id\" LIMIT $2 FOR UPDATE";
}
std::string UpdateSql() {
  std::string sql = "UPDATE history SET ";
  const auto& fields = bk::HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += (i ? ", " : "") + fields[i] + " = COALESCE($" + std::to_string(i + 2) + ", " +
           fields[i] + ")";
  }
  return sql + " WHERE \"id\" = $1";
}

// The raw pipeline over one database: batches of kBatch rows, one
// transaction each; every value opened under the old key, sealed under the new.
void RawRekey(const std::string& url, RawCipher& raw) {
  bk::PgConnection db;
  DieUnless(db.Connect(url));
  DieUnless(db.Prepare("select", SelectSql(), 2, "prepare"));
  DieUnless(db.Prepare("update", UpdateSql(), 7, "prepare"));
  const size_t fields = bk::HistorySecretFields().size();
  const std::string limit = std::to_string(kBatch);
  std::string cursor = "0";
  std::vector<std::pair<std::string, std::vector<std::string>>> batch;
  std::vector<const char*> params(1 + fields);
  std::string plain;
  for (;;) {
    Exec(db, "BEGIN");
    bk::StatusOr<bk::PgResult> selected =
        db.ExecPrepared("select", {cursor.c_str(), limit.c_str()}, PGRES_TUPLES_OK, "select");
    DieUnless(selected.status());
    const bk::PgResult& rows = *selected;
    batch.clear();
    for (int r = 0; r < rows.rows(); ++r) {
      std::vector<std::string> fresh(fields);
      for (size_t i = 0; i < fields; ++i) {
        if (!raw.Open(raw.oldKey(), rows.Text(r, static_cast<int>(i + 1)), &plain)) {
          Die("raw open failed");
        }
        fresh[i] = raw.Seal(raw.newKey(), plain);
      }
      cursor = rows.Text(r, 0);
      batch.emplace_back(cursor, std::move(fresh));
    }
    for (const auto& row : batch) {
      params[0] = row.first.c_str();
      for (size_t i = 0; i < fields; ++i) params[i + 1] = row.second[i].c_str();
      DieUnless(db.ExecPrepared("update", params, PGRES_COMMAND_OK, "update").status());
    }
    Exec(db, "COMMIT");
    if (batch.empty()) break;
  }
}

struct Setup {
  Setup() {
    records = Records();
    char tmpl[] = "/tmp/bkcore-bench-pg-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base + "/root";
    ::setenv("BKCORE_HOME", root.c_str(), 1);
    std::string error;
    if (!server.Start(&error)) Die(error);
    if (const bk::Status made = bk::KeyManager::Init(root); !made.ok()) Die(made.message());
    std::string url;
    if (!server.CreateDatabase("pristine", &url, &error)) Die(error);
    DieUnless(bk::CreatePostgresHistorySchema(url));
    DieUnless(bk::SeedPostgresHistoryRecords(url, records));
    const bk::StatusOr<uint32_t> rotated = bk::KeyManager::Rotate();
    if (!rotated.ok()) Die(rotated.status().message());  // every value now stale
    // The raw pipeline's copy: the same rows, secrets sealed under its old key.
    DieUnless(admin.Connect(server.Url("postgres")));
    Exec(admin, "CREATE DATABASE raw_pristine TEMPLATE pristine");
    bk::PgConnection db;
    DieUnless(db.Connect(server.Url("raw_pristine")));
    Exec(db, "BEGIN");
    std::string sql = "UPDATE history SET ";
    const auto& fields = bk::HistorySecretFields();
    for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + fields[i] + " = $1";
    sql += " WHERE ID = $2";
    DieUnless(db.Prepare("seal", sql, 2, "prepare"));
    for (uint64_t id = 1; id <= records; ++id) {
      const std::string text = raw.Seal(raw.oldKey(), std::string(48, 'a' + char(id % 26)));
      const std::string idText = std::to_string(id);
      DieUnless(db.ExecPrepared("seal", {text.c_str(), idText.c_str()}, PGRES_COMMAND_OK, "seal")
                    .status());
    }
    Exec(db, "COMMIT");
    db.Close();
  }
  ~Setup() {
    admin.Close();
    std::string error;
    server.Stop(&error);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // A fresh working copy of database `from`.
  std::string Copy(const std::string& from, const std::string& name) {
    Exec(admin, "DROP DATABASE IF EXISTS " + name);
    Exec(admin, "CREATE DATABASE " + name + " TEMPLATE " + from);
    return server.Url(name);
  }
  uint64_t records = 0;
  std::string base, root;
  bk::test::PostgresServer server;
  bk::PgConnection admin;
  RawCipher raw;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_PostgresHistoryRekey(benchmark::State& state) {
  Setup& s = TheSetup();
  bench::TimeRuns(
      state, s.records, [&s] { return s.Copy("pristine", "work"); },
      [](const std::string& url) {
        bk::PostgresHistoryAdapter::Options options;
        options.url = url;
        bk::PostgresHistoryAdapter adapter(options);
        return bench::RunAdapter(adapter);
      });
}
BENCHMARK(BM_PostgresHistoryRekey)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_PostgresHistoryRekey_Baseline(benchmark::State& state) {
  Setup& s = TheSetup();
  bench::TimeRuns(
      state, s.records, [&s] { return s.Copy("raw_pristine", "raw_work"); },
      [&s](const std::string& url) {
        RawRekey(url, s.raw);
        return true;
      });
}
BENCHMARK(BM_PostgresHistoryRekey_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

long RekeyPeakRss(Setup& s, uint64_t records) {
  const std::string name = "rss_" + std::to_string(records);
  const std::string root = s.base + "/" + name;
  std::string url;
  std::string error;
  if (!s.server.CreateDatabase(name, &url, &error)) Die(error);
  RunBkctl({"init", "--root", root, "--db", url});
  RunBkctl({"history", "seed", "--root", root, "--count", std::to_string(records)});
  RunBkctl({"key", "rotate", "--root", root});
  const auto start = std::chrono::steady_clock::now();
  const long rss = RunBkctl({"rekey", "--root", root});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bkctl rekey on PostgreSQL, %llu records: peak RSS %ld KiB, %.1f s\n",
              static_cast<unsigned long long>(records), rss, seconds);
  Exec(s.admin, "DROP DATABASE " + name);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  bk::log::SetLevel(4);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintRatios(
      reporter, "BM_PostgresHistoryRekey",
      "PostgreSQL history re-encryption, " + std::to_string(TheSetup().records) + " records");
  bench::PrintPeakRssRatio([](uint64_t records) { return RekeyPeakRss(TheSetup(), records); });
  benchmark::Shutdown();
  return 0;
}
