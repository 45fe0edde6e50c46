// bkctl rekey [--status] and bkctl history seed: the key-change procedure of
// the stored secrets (UpdateHistoryInfo::ReEncryptHistoryInfo with the SQLite
// history adapter), its status report (the scan that key retirement goes by),
// and sample history records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/config/config_reader.h"
#include "platform/db/history_key_status.h"
#include "platform/db/history_schema.h"
#include "platform/db/history_seed.h"
#include "platform/db/key_version.h"
#include "platform/db/sqlite_history_adapter.h"
#include "reencrypt/secret_key_scan.h"
#include "reencrypt/update_history_info.h"
#include "support/file_utility.h"
#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {

namespace {

// Points the library at `root` (FileUtility::getCurrentPath() is then
// <root>/bin/..) after checking that it looks like an installation root.
void UseRoot(const std::string& root) {
  struct stat st;
  if (root.empty() || ::stat((root + "/conf").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UsageError("no installation root at '" + root + "' (conf/ is missing; see bkctl init)");
  }
  ::setenv("BKCORE_HOME", root.c_str(), 1);
}

// Prints the history progress: a bar redrawn in place on a terminal, one
// plain line per batch otherwise (logs, pipes, tests).
class ProgressPrinter {
 public:
  ProgressPrinter() : tty_(::isatty(STDOUT_FILENO) == 1) {}

  void Update(uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!tty_) {
      std::printf("history %llu/%llu\n", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
      std::fflush(stdout);
      return;
    }
    const int width = 40;
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent == lastPercent_ && done != total) return;
    lastPercent_ = percent;
    const int filled = percent * width / 100;
    std::printf("\rhistory [%s%s] %3d%% %llu/%llu", std::string(filled, '#').c_str(),
                std::string(width - filled, '.').c_str(), percent,
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    std::fflush(stdout);
    drawn_ = true;
  }

  // Ends the bar's line so that what follows starts on a fresh one.
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (tty_ && drawn_) std::printf("\n");
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  bool tty_;
  bool drawn_ = false;
  int lastPercent_ = -1;
};

std::string VersionText(int64_t version) {
  return version < 0 ? std::string("unreadable") : std::to_string(version);
}

void RunRekey(Context& ctx) {
  // Read here only to word the outcome; the procedure reads it again itself,
  // under the keyring lock that it holds for its whole run.
  int32_t flag = 0;
  std::string flagError;
  const bool flagKnown = ReadConfigInt("General", "ReAdminNodeEncrypt", &flag, &flagError);
  if (flagKnown && flag != 0) {
    std::printf(
        "rekey: re-encrypting conf/dbkey, AdminNode/IAMPasswd, conf/cakey, "
        "conf/cert/AdminNode.secret and the history records\n");
    std::fflush(stdout);
  }
  ProgressPrinter printer;
  SqliteHistoryAdapter::Options options;
  options.onProgress = [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); };
  SqliteHistoryAdapter adapter(options);
  const bool ok = UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter);
  printer.Finish();
  if (!flagKnown) {
    std::fprintf(stderr,
                 "bkctl: rekey failed: the pending flag General/ReAdminNodeEncrypt cannot be read "
                 "(%s). Nothing was re-encrypted; restore the configuration file and run bkctl "
                 "rekey again. Do not retire keys meanwhile.\n",
                 flagError.c_str());
    ctx.exitCode = 1;
    return;
  }
  if (!ok) {
    std::fprintf(stderr,
                 "bkctl: rekey failed; the pending flag stays set. See the records above, "
                 "correct the cause and run bkctl rekey again.\n");
    ctx.exitCode = 1;
    return;
  }
  if (flag != 0) {
    std::printf("rekey: done; every secret is under key version %s\n",
                VersionText(CurrentVaultKeyVersion()).c_str());
  } else {
    std::printf("rekey: nothing pending (General/ReAdminNodeEncrypt = 0)\n");
  }
  ctx.exitCode = 0;
}

std::string VersionList(const std::vector<int64_t>& versions) {
  std::string text;
  for (int64_t v : versions) text += (text.empty() ? "" : ",") + VersionText(v);
  return text;
}

// The pending flag and the key versions of every secret, from the same scan
// that `bkctl key retire` goes by. Exit 1 when anything is unknown.
void RunStatus(Context& ctx) {
  bool known = true;
  int32_t flag = 0;
  std::string flagError;
  if (ReadConfigInt("General", "ReAdminNodeEncrypt", &flag, &flagError)) {
    std::printf("pending flag (General/ReAdminNodeEncrypt): %d\n", flag);
  } else {
    std::printf("pending flag (General/ReAdminNodeEncrypt): unknown\n");
    std::fprintf(stderr, "bkctl: cannot read the pending flag: %s\n", flagError.c_str());
    known = false;
  }
  SqliteHistoryAdapter adapter;
  SecretKeyReport report;
  ScanSecretKeys(&adapter, &report);
  std::printf("current key version: %s\n", VersionText(report.currentVersion).c_str());
  int64_t oldest = report.currentVersion;
  for (const SecretKeyUse& use : report.outside) {
    if (!use.readable) {
      std::printf("%s: unreadable\n", use.name.c_str());
      std::fprintf(stderr, "bkctl: %s: %s\n", use.name.c_str(), use.error.c_str());
      known = false;
      continue;
    }
    std::printf("%s: key version%s %s\n", use.name.c_str(), use.versions.size() == 1 ? "" : "s",
                use.versions.empty() ? "(no secret)" : VersionList(use.versions).c_str());
    for (int64_t v : use.versions) oldest = std::min(oldest, v);
  }
  if (!report.historyKnown) {
    std::printf("history records: unreadable\n");
    std::fprintf(stderr, "bkctl: cannot read the history records: %s\n",
                 report.historyError.c_str());
    known = false;
  } else {
    const HistoryKeyStatus& status = report.history;
    std::printf("history records: %llu\n", static_cast<unsigned long long>(status.records));
    std::string versions;
    for (const auto& entry : status.valuesByVersion) {
      versions += (versions.empty() ? "" : " ") + VersionText(entry.first) + "=" +
                  std::to_string(entry.second);
      oldest = std::min(oldest, entry.first);
    }
    std::printf("history values by key version: %s\n",
                versions.empty() ? "(none)" : versions.c_str());
    std::printf("history records not under the current key: %llu\n",
                static_cast<unsigned long long>(status.staleRecords));
  }
  std::printf("secret values not under the current key: %llu\n",
              static_cast<unsigned long long>(report.StaleValues()));
  if (known) {
    std::printf("oldest key version in use: %s\n", VersionText(oldest).c_str());
  } else {
    std::printf("oldest key version in use: unknown (no key may be retired)\n");
  }
  ctx.exitCode = known ? 0 : 1;
}

void RunSeed(Context& ctx, uint64_t count) {
  std::string error;
  const std::string path = DefaultHistoryDbPath();
  if (!SeedHistoryRecords(path, count, &error)) {
    std::fprintf(stderr, "bkctl: history seed failed: %s\n", error.c_str());
    ctx.exitCode = 1;
    return;
  }
  HistoryKeyStatus status;
  if (QueryHistoryKeyStatus(path, &status, &error)) {
    std::printf("seeded %llu history records (%llu in total)\n",
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(status.records));
  } else {
    std::printf("seeded %llu history records\n", static_cast<unsigned long long>(count));
  }
  ctx.exitCode = 0;
}

}  // namespace

void AddRekeyCommands(CLI::App& app, Context& ctx) {
  {
    CLI::App* rekey = app.add_subcommand(
        "rekey",
        "Re-encrypt every stored secret (key files, configuration secret, history records) under "
        "the current key while General/ReAdminNodeEncrypt is set; safe to run again after a crash");
    auto root = std::make_shared<std::string>();
    auto status = std::make_shared<bool>(false);
    rekey->add_option("--root", *root, "installation root")->required();
    rekey->add_flag("--status", *status,
                    "only report the pending flag and the key versions in use");
    rekey->callback([&ctx, root, status]() {
      UseRoot(*root);
      if (*status) {
        RunStatus(ctx);
      } else {
        RunRekey(ctx);
      }
    });
  }
  {
    CLI::App* history = app.add_subcommand("history", "History records of the SQLite database");
    history->require_subcommand(1);
    CLI::App* seed = history->add_subcommand(
        "seed", "Append N sample history records with random secrets under the current key");
    auto root = std::make_shared<std::string>();
    auto count = std::make_shared<uint64_t>(0);
    seed->add_option("--root", *root, "installation root")->required();
    seed->add_option("--count", *count, "number of records to add")
        ->required()
        ->check(CLI::Range(uint64_t{1}, uint64_t{100000000}));
    seed->callback([&ctx, root, count]() {
      UseRoot(*root);
      RunSeed(ctx, *count);
    });
  }
}

}  // namespace cli
}  // namespace bk
