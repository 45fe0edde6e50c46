// bkctl rekey [--status [-o json]] [--no-progress] and bkctl history seed:
// the key-change procedure of the stored secrets
// (UpdateHistoryInfo::ReEncryptHistoryInfo with the SQLite history adapter),
// its status report, and sample history records. Progress is a live line on
// a terminal (progress_line.h), plain "history N/M" lines otherwise.
// rekey --status exits 1 when the keyring, a secret file or the history
// cannot be read (the report shows what could).
#include <sys/stat.h>
#include <unistd.h>

#include <boost/tokenizer.hpp>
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
#include "platform/security/file_lock.h"
#include "platform/security/keyring.h"
#include "platform/security/sec_string.h"
#include "reencrypt/update_history_info.h"
#include "support/file_utility.h"
#include "tools/bkctl/commands.h"
#include "tools/bkctl/output_format.h"
#include "tools/bkctl/progress_line.h"
#include "tools/bkctl/strict_number.h"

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

std::string VersionText(int64_t version) {
  return version < 0 ? std::string("unreadable") : std::to_string(version);
}

void RunRekey(Context& ctx, bool noProgress) {
  // Held for the whole run: `bkctl key rotate` and `key retire` take the same
  // lock, so a new key cannot become current half-way through (its pending
  // flag would be cleared at the end of this run with secrets still under the
  // key before it), and no key can be retired under a running re-encryption.
  // A killed run releases it with its process.
  std::string root;
  FileUtility::getCurrentPath(root);
  FileLock keyringLock(Keyring::LockPath(root));
  if (!keyringLock.locked()) {
    std::fprintf(stderr, "bkctl: %s\n", keyringLock.error().c_str());
    ctx.exitCode = 1;
    return;
  }
  // Read here only to word the outcome; the procedure reads it again itself.
  const bool pending = ConfigReader::getInt("General", "ReAdminNodeEncrypt", true) != 0;
  if (pending) {
    std::printf(
        "rekey: re-encrypting conf/dbkey, AdminNode/IAMPasswd, conf/cakey, "
        "conf/cert/AdminNode.secret and the history records\n");
    std::fflush(stdout);
  }
  ProgressLine printer("history", stdout, ProgressLine::ShouldBeLive(stdout, noProgress));
  SqliteHistoryAdapter::Options options;
  options.onProgress = [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); };
  SqliteHistoryAdapter adapter(options);
  const bool ok = UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter);
  printer.Finish();
  if (!ok) {
    std::fprintf(stderr,
                 "bkctl: rekey failed; the pending flag stays set. See the log (%s/log/bkcore.log, "
                 "or run with -v), correct the cause and run bkctl rekey again.\n",
                 root.c_str());
    ctx.exitCode = 1;
    return;
  }
  if (pending) {
    std::printf("rekey: done; every secret is under key version %s\n",
                VersionText(CurrentVaultKeyVersion()).c_str());
  } else {
    std::printf("rekey: nothing pending (General/ReAdminNodeEncrypt = 0)\n");
  }
  ctx.exitCode = 0;
}

// A ciphertext as stored in a file: without the final line feed.
std::string StripLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The key versions of one secret outside the database; `readable` false when
// its file could not be read.
struct SecretVersions {
  std::string name;
  bool readable = true;
  std::vector<int64_t> versions;
};

// What rekey --status reports, gathered before it is printed.
struct KeyChangeStatus {
  int pendingFlag = 0;
  int64_t current = -1;  // -1: the keyring cannot be read
  std::vector<SecretVersions> secrets;
  uint64_t staleSecrets = 0;
  bool historyRead = false;
  HistoryKeyStatus history;
};

KeyChangeStatus GatherStatus(std::string* historyError) {
  KeyChangeStatus st;
  st.pendingFlag = ConfigReader::getInt("General", "ReAdminNodeEncrypt", true);
  st.current = CurrentVaultKeyVersion();

  std::string content;
  SecretVersions dbkey{"conf/dbkey"};
  if (FileUtility::readConfFromFile("dbkey", content, true)) {
    boost::char_separator<char> separators(":;", "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tokens(content, separators);
    for (const std::string& token : tokens) {
      if (token.size() >= 2) dbkey.versions.push_back(KeyVersionOfCipher(StripLineEnd(token)));
    }
  } else {
    dbkey.readable = false;
  }
  st.secrets.push_back(dbkey);
  std::string root;
  FileUtility::getCurrentPath(root);
  for (const char* name : {"conf/cakey", "conf/cert/AdminNode.secret"}) {
    SecretVersions file{name};
    if (FileUtility::readConfFromFile(root + "/" + name, content, false)) {
      file.versions.push_back(KeyVersionOfCipher(StripLineEnd(content)));
    } else {
      file.readable = false;
    }
    st.secrets.push_back(file);
  }
  {
    SecString stored = ConfigReader::getAdminNodeIAMPasswd();
    std::string cipher = stored.toString();  // a ciphertext, not the password
    SecretVersions iam{"AdminNode/IAMPasswd"};
    if (!cipher.empty()) iam.versions.push_back(KeyVersionOfCipher(cipher));
    wipeString(cipher);
    st.secrets.push_back(iam);
  }
  for (const SecretVersions& secret : st.secrets) {
    for (int64_t v : secret.versions) st.staleSecrets += v != st.current ? 1 : 0;
  }
  st.historyRead = QueryHistoryKeyStatus(DefaultHistoryDbPath(), &st.history, historyError);
  return st;
}

void PrintStatusTable(const KeyChangeStatus& st) {
  std::printf("pending flag (General/ReAdminNodeEncrypt): %d\n", st.pendingFlag);
  std::printf("current key version: %s\n", VersionText(st.current).c_str());
  for (const SecretVersions& secret : st.secrets) {
    if (!secret.readable) {
      std::printf("%s: unreadable\n", secret.name.c_str());
      continue;
    }
    std::string text;
    for (size_t i = 0; i < secret.versions.size(); ++i) {
      text += (i ? "," : "") + VersionText(secret.versions[i]);
    }
    std::printf("%s: key version%s %s\n", secret.name.c_str(),
                secret.versions.size() == 1 ? "" : "s",
                secret.versions.empty() ? "(no secret)" : text.c_str());
  }
  std::printf("secrets outside the history not under the current key: %llu\n",
              static_cast<unsigned long long>(st.staleSecrets));
  if (!st.historyRead) return;
  std::printf("history records: %llu\n", static_cast<unsigned long long>(st.history.records));
  std::string versions;
  for (const auto& entry : st.history.valuesByVersion) {
    versions += (versions.empty() ? "" : " ") + VersionText(entry.first) + "=" +
                std::to_string(entry.second);
  }
  std::printf("history values by key version: %s\n",
              versions.empty() ? "(none)" : versions.c_str());
  std::printf("history records not under the current key: %llu\n",
              static_cast<unsigned long long>(st.history.staleRecords));
}

// A key version as JSON: the number, or null when unreadable.
Json::Value VersionJson(int64_t version) {
  return version < 0 ? Json::Value() : Json::Value(Json::Int64(version));
}

void PrintStatusJson(const KeyChangeStatus& st) {
  Json::Value out(Json::objectValue);
  out["pending"] = st.pendingFlag;
  out["current"] = VersionJson(st.current);
  Json::Value secrets(Json::arrayValue);
  for (const SecretVersions& secret : st.secrets) {
    Json::Value entry(Json::objectValue);
    entry["name"] = secret.name;
    entry["readable"] = secret.readable;
    Json::Value versions(Json::arrayValue);
    for (int64_t v : secret.versions) versions.append(VersionJson(v));
    entry["versions"] = versions;
    secrets.append(entry);
  }
  out["secrets"] = secrets;
  out["staleSecrets"] = Json::UInt64(st.staleSecrets);
  if (st.historyRead) {
    Json::Value history(Json::objectValue);
    history["records"] = Json::UInt64(st.history.records);
    Json::Value byVersion(Json::objectValue);
    for (const auto& entry : st.history.valuesByVersion) {
      byVersion[VersionText(entry.first)] = Json::UInt64(entry.second);
    }
    history["valuesByVersion"] = byVersion;
    history["staleRecords"] = Json::UInt64(st.history.staleRecords);
    out["history"] = history;
  } else {
    out["history"] = Json::Value();
  }
  std::fputs(JsonLine(out).c_str(), stdout);
}

// Exit 1 when anything could not be read: the keyring, a secret's file or
// the history; the report still shows what could.
void RunStatus(Context& ctx, OutputFormat format) {
  std::string historyError;
  const KeyChangeStatus st = GatherStatus(&historyError);
  if (format == OutputFormat::kJson) {
    PrintStatusJson(st);
  } else {
    PrintStatusTable(st);
  }
  bool readable = st.current >= 0 && st.historyRead;
  for (const SecretVersions& secret : st.secrets) readable = readable && secret.readable;
  if (st.current < 0) std::fprintf(stderr, "bkctl: cannot read the keyring\n");
  if (!st.historyRead) {
    std::fprintf(stderr, "bkctl: cannot read the history records: %s\n", historyError.c_str());
  }
  ctx.exitCode = readable ? 0 : 1;
}

void RunSeed(Context& ctx, uint64_t count, bool noProgress) {
  std::string error;
  const std::string path = DefaultHistoryDbPath();
  ProgressLine printer("seed", stdout, ProgressLine::ShouldBeLive(stdout, noProgress));
  const bool seeded = SeedHistoryRecords(
      path, count, &error,
      [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); });
  printer.Finish();
  if (!seeded) {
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
    auto noProgress = std::make_shared<bool>(false);
    auto format = std::make_shared<OutputFormat>(OutputFormat::kTable);
    rekey->add_option("--root", *root, "installation root")->required();
    rekey->add_flag("--status", *status,
                    "only report the pending flag and the key versions in use");
    rekey->add_flag("--no-progress", *noProgress, "plain progress lines even on a terminal");
    AddOutputOption(rekey, format.get());
    rekey->callback([&ctx, root, status, noProgress, format]() {
      UseRoot(*root);
      if (*status) {
        RunStatus(ctx, *format);
      } else {
        if (*format == OutputFormat::kJson) throw UsageError("-o json applies to rekey --status");
        RunRekey(ctx, *noProgress);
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
    auto noProgress = std::make_shared<bool>(false);
    seed->add_option("--root", *root, "installation root")->required();
    seed->add_option("--count", *count, "number of records to add")
        ->required()
        ->transform(StrictUnsigned(1, 100000000));
    seed->add_flag("--no-progress", *noProgress, "plain progress lines even on a terminal");
    seed->callback([&ctx, root, count, noProgress]() {
      UseRoot(*root);
      RunSeed(ctx, *count, *noProgress);
    });
  }
}

}  // namespace cli
}  // namespace bk
