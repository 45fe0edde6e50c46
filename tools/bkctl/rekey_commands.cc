// bkctl rekey [--status] and bkctl history seed: the key-change procedure of
// the stored secrets (UpdateHistoryInfo::ReEncryptHistoryInfo with the history
// adapter of the installation's database, SQLite or PostgreSQL), its status
// report, and sample history records.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/tokenizer.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/config/config_reader.h"
#include "platform/db/history_database.h"
#include "platform/db/history_key_status.h"
#include "platform/db/key_version.h"
#include "platform/security/file_lock.h"
#include "platform/security/keyring.h"
#include "platform/security/sec_string.h"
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
  HistoryDatabase database;
  std::string error;
  if (!LoadHistoryDatabase(&database, &error)) {
    std::fprintf(stderr, "bkctl: %s\n", error.c_str());
    ctx.exitCode = 1;
    return;
  }
  ProgressPrinter printer;
  std::unique_ptr<HistoryAdapter> adapter = MakeHistoryAdapter(
      database, [&printer](uint64_t done, uint64_t total) { printer.Update(done, total); });
  const bool ok = UpdateHistoryInfo::ReEncryptHistoryInfo(adapter.get());
  printer.Finish();
  if (!ok) {
    std::fprintf(stderr,
                 "bkctl: rekey failed; the pending flag stays set. See the records above, "
                 "correct the cause and run bkctl rekey again.\n");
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

// One status line for a secret outside the database; counts it when stale.
void PrintSecret(const std::string& name, const std::vector<int64_t>& versions, int64_t current,
                 uint64_t* stale) {
  std::string text;
  for (size_t i = 0; i < versions.size(); ++i) {
    text += (i ? "," : "") + VersionText(versions[i]);
    if (versions[i] != current) ++*stale;
  }
  std::printf("%s: key version%s %s\n", name.c_str(), versions.size() == 1 ? "" : "s",
              versions.empty() ? "(no secret)" : text.c_str());
}

void RunStatus(Context& ctx) {
  const int64_t current = CurrentVaultKeyVersion();
  std::printf("pending flag (General/ReAdminNodeEncrypt): %d\n",
              ConfigReader::getInt("General", "ReAdminNodeEncrypt", true));
  std::printf("current key version: %s\n", VersionText(current).c_str());

  bool readable = true;
  uint64_t stale = 0;
  std::string content;
  if (FileUtility::readConfFromFile("dbkey", content, true)) {
    std::vector<int64_t> versions;
    boost::char_separator<char> separators(":;", "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tokens(content, separators);
    for (const std::string& token : tokens) {
      if (token.size() >= 2) versions.push_back(KeyVersionOfCipher(StripLineEnd(token)));
    }
    PrintSecret("conf/dbkey", versions, current, &stale);
  } else {
    std::printf("conf/dbkey: unreadable\n");
    readable = false;
  }
  std::string root;
  FileUtility::getCurrentPath(root);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"conf/cakey", root + "/conf/cakey"},
      {"conf/cert/AdminNode.secret", root + "/conf/cert/AdminNode.secret"}};
  for (const auto& file : files) {
    if (FileUtility::readConfFromFile(file.second, content, false)) {
      PrintSecret(file.first, {KeyVersionOfCipher(StripLineEnd(content))}, current, &stale);
    } else {
      std::printf("%s: unreadable\n", file.first.c_str());
      readable = false;
    }
  }
  {
    SecString stored = ConfigReader::getAdminNodeIAMPasswd();
    std::string cipher = stored.toString();  // a ciphertext, not the password
    PrintSecret(
        "AdminNode/IAMPasswd",
        cipher.empty() ? std::vector<int64_t>{} : std::vector<int64_t>{KeyVersionOfCipher(cipher)},
        current, &stale);
    wipeString(cipher);
  }
  std::printf("secrets outside the history not under the current key: %llu\n",
              static_cast<unsigned long long>(stale));

  HistoryDatabase database;
  HistoryKeyStatus status;
  std::string error;
  if (!LoadHistoryDatabase(&database, &error) ||
      !QueryHistoryKeyStatus(database, &status, &error)) {
    std::fprintf(stderr, "bkctl: cannot read the history records: %s\n", error.c_str());
    ctx.exitCode = 1;
    return;
  }
  std::printf("history database: %s\n", database.Describe().c_str());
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
  ctx.exitCode = readable ? 0 : 1;
}

void RunSeed(Context& ctx, uint64_t count) {
  HistoryDatabase database;
  std::string error;
  if (!LoadHistoryDatabase(&database, &error) || !SeedHistory(database, count, &error)) {
    std::fprintf(stderr, "bkctl: history seed failed: %s\n", error.c_str());
    ctx.exitCode = 1;
    return;
  }
  HistoryKeyStatus status;
  if (QueryHistoryKeyStatus(database, &status, &error)) {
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
    CLI::App* history =
        app.add_subcommand("history", "History records (SQLite, or PostgreSQL by [Database] url)");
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
