// bkctl rekey [--status [-o json]] [--no-progress] and bkctl history seed:
// the key-change procedure of the stored secrets
// (UpdateHistoryInfo::ReEncryptHistoryInfo with the history adapter of the
// installation's database, SQLite or PostgreSQL, as [Database] url selects),
// its status report (the scan that key retirement goes by), and sample
// history records. Progress is a live line on a terminal (progress_line.h),
// plain "history N/M" lines otherwise. rekey --status exits 1 when anything
// is unknown: the pending flag, the keyring, a secret file, which database
// holds the history, or the history itself (the report shows what could be
// read).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/history_database.h"
#include "history/history_key_status.h"
#include "history/key_version.h"
#include "platform/config/config_reader.h"
#include "reencrypt/secret_key_scan.h"
#include "reencrypt/update_history_info.h"
#include "support/file_utility.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/options/root_option.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/output/checked_output.h"
#include "tools/bkctl/output/output_format.h"
#include "tools/bkctl/output/progress_line.h"

namespace bk {
namespace cli {

namespace {

// Where the records of this run go, for the failure message.
std::string LogPlace(const std::string& root) {
  const char* file = std::getenv("BKCORE_LOG_FILE");
  if (file != nullptr && *file != '\0') return file;
  return DisplayPath(root) + "/log/bkcore.log";
}

std::string VersionText(int64_t version) {
  return version < 0 ? std::string("unreadable") : std::to_string(version);
}

void RunRekey(Context& ctx, bool noProgress) {
  std::string root;
  FileUtility::getCurrentPath(root);
  // Read here only to word the outcome; the procedure reads it again itself,
  // under the keyring lock that it holds for its whole run.
  const StatusOr<int32_t> flagRead = ReadConfigInt("General", "ReAdminNodeEncrypt");
  const bool flagKnown = flagRead.ok();
  const int32_t flag = flagKnown ? *flagRead : 0;
  const std::string flagError = flagKnown ? std::string() : flagRead.status().message();
  if (flagKnown && flag != 0) {
    std::printf(
        "rekey: re-encrypting conf/dbkey, AdminNode/IAMPasswd, conf/cakey, "
        "conf/cert/AdminNode.secret and the history records\n");
    std::fflush(stdout);
  }
  // The procedure refuses to run on an unreadable flag and touches nothing;
  // say so before asking which database holds the history (the same
  // configuration file names it).
  if (!flagKnown) {
    std::fprintf(stderr,
                 "bkctl: rekey failed: the pending flag General/ReAdminNodeEncrypt cannot be read "
                 "(%s). Nothing was re-encrypted; restore the configuration file and run bkctl "
                 "rekey again. Do not retire keys meanwhile.\n",
                 DisplayPathsIn(flagError).c_str());
    ctx.exitCode = 1;
    return;
  }
  const StatusOr<HistoryDatabase> loaded = LoadHistoryDatabase();
  if (!loaded.ok()) {
    std::fprintf(stderr, "bkctl: rekey failed: %s\n",
                 DisplayPathsIn(loaded.status().message()).c_str());
    ctx.exitCode = 1;
    return;
  }
  const HistoryDatabase& database = *loaded;
  ProgressLine printer("history", stdout, ProgressLine::ShouldBeLive(stdout, noProgress));
  std::unique_ptr<HistoryAdapter> adapter = MakeHistoryAdapter(
      database, [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); });
  Status cause;
  const bool ok = UpdateHistoryInfo::ReEncryptHistoryInfo(adapter.get(), &cause);
  if (ok && flag != 0) ActionTookEffect("every secret was re-encrypted under the current key");
  printer.Finish();
  if (!ok) {
    // The cause in words here: on a full or read-only disk the log has
    // nothing.
    std::string text = DisplayPathsIn(cause.message());
    while (!text.empty() && text.back() == '.') text.pop_back();  // the sentence goes on
    std::fprintf(stderr,
                 "bkctl: rekey failed: %s. The pending flag stays set; correct the cause and run "
                 "bkctl rekey again (details in %s, or run with -v).\n",
                 text.c_str(), LogPlace(root).c_str());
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

// True when every secret could be read, so that counts over them are whole.
bool AllSecretsRead(const SecretKeyReport& report) {
  if (!report.historyKnown || report.currentVersion < 0) return false;
  for (const SecretKeyUse& use : report.outside) {
    if (!use.readable) return false;
  }
  return true;
}

std::string VersionList(const std::vector<int64_t>& versions) {
  std::string text;
  for (int64_t v : versions) text += (text.empty() ? "" : ",") + VersionText(v);
  return text;
}

// A key version as JSON: the number, or null when unknown.
Json::Value VersionJson(int64_t version) {
  return version < 0 ? Json::Value() : Json::Value(Json::Int64(version));
}

void PrintStatusTable(bool flagKnown, int32_t flag, const SecretKeyReport& report, bool known,
                      int64_t oldest, const HistoryDatabase& database) {
  if (flagKnown) {
    std::printf("pending flag (General/ReAdminNodeEncrypt): %d\n", flag);
  } else {
    std::printf("pending flag (General/ReAdminNodeEncrypt): unknown\n");
  }
  std::printf("current key version: %s\n", VersionText(report.currentVersion).c_str());
  for (const SecretKeyUse& use : report.outside) {
    if (!use.readable) {
      std::printf("%s: unreadable\n", use.name.c_str());
      continue;
    }
    std::printf("%s: key version%s %s\n", use.name.c_str(), use.versions.size() == 1 ? "" : "s",
                use.versions.empty() ? "(no secret)" : VersionList(use.versions).c_str());
  }
  if (!report.historyKnown) {
    std::printf("history records: unreadable\n");
  } else {
    const HistoryKeyStatus& status = report.history;
    std::printf("history database: %s\n", DisplayPathsIn(database.Describe()).c_str());
    std::printf("history records: %llu\n", static_cast<unsigned long long>(status.records));
    std::string versions;
    for (const auto& entry : status.valuesByVersion) {
      versions += (versions.empty() ? "" : " ") + VersionText(entry.first) + "=" +
                  std::to_string(entry.second);
    }
    std::printf("history values by key version: %s\n",
                versions.empty() ? "(none)" : versions.c_str());
    std::printf("history records not under the current key: %llu\n",
                static_cast<unsigned long long>(status.staleRecords));
  }
  // A count that left out what could not be read would be a guess.
  if (AllSecretsRead(report)) {
    std::printf("secret values not under the current key: %llu\n",
                static_cast<unsigned long long>(report.StaleValues()));
  } else {
    std::printf("secret values not under the current key: unknown\n");
  }
  if (known) {
    std::printf("oldest key version in use: %s\n", VersionText(oldest).c_str());
  } else {
    std::printf("oldest key version in use: unknown (no key may be retired)\n");
  }
}

void PrintStatusJson(bool flagKnown, int32_t flag, const SecretKeyReport& report, bool known,
                     int64_t oldest, const HistoryDatabase& database) {
  Json::Value out(Json::objectValue);
  out["pending"] = flagKnown ? Json::Value(flag) : Json::Value();
  out["current"] = VersionJson(report.currentVersion);
  Json::Value secrets(Json::arrayValue);
  uint64_t staleOutside = 0;
  for (const SecretKeyUse& use : report.outside) {
    Json::Value entry(Json::objectValue);
    entry["name"] = use.name;
    entry["readable"] = use.readable;
    Json::Value versions(Json::arrayValue);
    for (int64_t v : use.versions) {
      versions.append(VersionJson(v));
      staleOutside += v != report.currentVersion ? 1 : 0;
    }
    entry["versions"] = versions;
    secrets.append(entry);
  }
  out["secrets"] = secrets;
  out["staleSecrets"] = Json::UInt64(staleOutside);
  if (report.historyKnown) {
    Json::Value history(Json::objectValue);
    history["database"] = DisplayPathsIn(database.Describe());
    history["records"] = Json::UInt64(report.history.records);
    Json::Value byVersion(Json::objectValue);
    for (const auto& entry : report.history.valuesByVersion) {
      byVersion[VersionText(entry.first)] = Json::UInt64(entry.second);
    }
    history["valuesByVersion"] = byVersion;
    history["staleRecords"] = Json::UInt64(report.history.staleRecords);
    out["history"] = history;
  } else {
    out["history"] = Json::Value();
  }
  out["staleValues"] =
      AllSecretsRead(report) ? Json::Value(Json::UInt64(report.StaleValues())) : Json::Value();
  out["oldestInUse"] = known ? VersionJson(oldest) : Json::Value();
  std::fputs(JsonLine(out).c_str(), stdout);
}

// The pending flag and the key versions of every secret, from the same scan
// that `bkctl key retire` goes by. Exit 1 when anything is unknown; the
// report still shows what could be read.
void RunStatus(Context& ctx, OutputFormat format) {
  bool known = true;
  const StatusOr<int32_t> flagRead = ReadConfigInt("General", "ReAdminNodeEncrypt");
  const bool flagKnown = flagRead.ok();
  const int32_t flag = flagKnown ? *flagRead : 0;
  const std::string flagError = flagKnown ? std::string() : flagRead.status().message();
  if (!flagKnown) {
    std::fprintf(stderr, "bkctl: cannot read the pending flag: %s\n",
                 DisplayPathsIn(flagError).c_str());
    known = false;
  }
  // The database that [Database] url selects; when that cannot be told the
  // history is unknown, never taken for the embedded one.
  const StatusOr<HistoryDatabase> loaded = LoadHistoryDatabase();
  const HistoryDatabase database = loaded.ok() ? *loaded : HistoryDatabase();
  std::unique_ptr<HistoryAdapter> adapter;
  if (loaded.ok()) adapter = MakeHistoryAdapter(database, {});
  SecretKeyReport report;
  ScanSecretKeys(adapter.get(), &report);
  if (!adapter) report.historyError = loaded.status().message();
  if (report.currentVersion < 0) {
    std::fprintf(stderr, "bkctl: cannot read the keyring\n");
    known = false;
  }
  int64_t oldest = report.currentVersion;
  for (const SecretKeyUse& use : report.outside) {
    if (!use.readable) {
      std::fprintf(stderr, "bkctl: %s: %s\n", use.name.c_str(), DisplayPathsIn(use.error).c_str());
      known = false;
    }
    for (int64_t v : use.versions) oldest = std::min(oldest, v);
  }
  if (!report.historyKnown) {
    std::fprintf(stderr, "bkctl: cannot read the history records: %s\n",
                 DisplayPathsIn(report.historyError).c_str());
    known = false;
  } else {
    for (const auto& entry : report.history.valuesByVersion) oldest = std::min(oldest, entry.first);
  }
  if (format == OutputFormat::kJson) {
    PrintStatusJson(flagKnown, flag, report, known, oldest, database);
  } else {
    PrintStatusTable(flagKnown, flag, report, known, oldest, database);
  }
  ctx.exitCode = known ? 0 : 1;
}

void RunSeed(Context& ctx, uint64_t count, bool noProgress) {
  const StatusOr<HistoryDatabase> loaded = LoadHistoryDatabase();
  if (!loaded.ok()) {
    std::fprintf(stderr, "bkctl: history seed failed: %s\n",
                 DisplayPathsIn(loaded.status().message()).c_str());
    ctx.exitCode = 1;
    return;
  }
  const HistoryDatabase& database = *loaded;
  // Only init creates the history database; a missing one is a data volume
  // that is not there, and records written beside it would be lost.
  struct stat st;
  if (!database.postgres() && ::stat(database.path.c_str(), &st) != 0) {
    std::fprintf(stderr,
                 "bkctl: history seed failed: no history database at %s (%s); bkctl init creates "
                 "it - is the data volume mounted?\n",
                 DisplayPath(database.path).c_str(), std::strerror(errno));
    ctx.exitCode = 1;
    return;
  }
  ProgressLine printer("seed", stdout, ProgressLine::ShouldBeLive(stdout, noProgress));
  const Status seeded = SeedHistory(
      database, count, [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); });
  if (seeded.ok()) {
    ActionTookEffect(Plural(count, "history record was", "history records were") + " added");
  }
  printer.Finish();
  if (!seeded.ok()) {
    std::fprintf(stderr, "bkctl: history seed failed: %s\n",
                 DisplayPathsIn(seeded.message()).c_str());
    ctx.exitCode = 1;
    return;
  }
  const StatusOr<HistoryKeyStatus> status = QueryHistoryKeyStatus(database);
  if (status.ok()) {
    std::printf("seeded %s (%llu in total)\n",
                Plural(count, "history record", "history records").c_str(),
                static_cast<unsigned long long>(status->records));
  } else {
    std::printf("seeded %s\n", Plural(count, "history record", "history records").c_str());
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
    auto noProgress = std::make_shared<bool>(false);
    auto format = std::make_shared<OutputFormat>(OutputFormat::kTable);
    AddRootOption(rekey, root.get());
    rekey->add_flag("--status", *status,
                    "only report the pending flag and the key versions in use");
    AddNoProgressOption(rekey, noProgress.get());
    AddOutputOption(rekey, format.get());
    rekey->callback([&ctx, root, status, noProgress, format]() {
      UseRoot(*root, /*required=*/true);
      if (*status) {
        RunStatus(ctx, *format);
      } else {
        if (*format == OutputFormat::kJson) throw UsageError("-o json applies to rekey --status");
        RunRekey(ctx, *noProgress);
      }
    });
  }
  {
    CLI::App* history =
        app.add_subcommand("history", "History records (SQLite, or PostgreSQL by [Database] url)");
    history->require_subcommand(1);
    CLI::App* seed = history->add_subcommand(
        "seed", "Append N sample history records with random secrets under the current key");
    auto root = std::make_shared<std::string>();
    auto count = std::make_shared<uint64_t>(0);
    auto noProgress = std::make_shared<bool>(false);
    AddRootOption(seed, root.get());
    seed->add_option("--count", *count, "number of records to add")
        ->required()
        ->transform(StrictUnsigned(1, 100000000));
    AddNoProgressOption(seed, noProgress.get());
    seed->callback([&ctx, root, count, noProgress]() {
      UseRoot(*root, /*required=*/true);
      RunSeed(ctx, *count, *noProgress);
    });
  }
}

}  // namespace cli
}  // namespace bk
