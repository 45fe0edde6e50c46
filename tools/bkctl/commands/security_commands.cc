// bkctl init | key rotate|status|retire | vault encrypt|decrypt |
// config get|set: thin shells over KeyManager, the vault and the
// configuration file. `--root DIR` (or BKCORE_HOME) names the installation
// root, which main hands to the library's set-up; without it the library's
// own root is used.
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "history/history_database.h"
#include "platform/config/config_file.h"
#include "platform/config/config_writer.h"
#include "platform/db/database_url.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/keyring.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "reencrypt/key_retirement.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/install_root.h"
#include "tools/bkctl/options/root_option.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/output/checked_output.h"
#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

// Options shared by the commands of this group.
struct Options {
  // Installation root from --root; empty when not given, which leaves the choice to UseRoot or
  // RequiredRoot.
  std::string root;
  std::string db;  // init: PostgreSQL database of the history records
  // Version for key retire --below; the parser's transform only lets 1 through 4294967295 through,
  // which is the whole range of uint32_t above zero.
  uint32_t below = 0;
  // SECTION, KEY and VALUE of config get and set; get leaves value empty.
  std::string section;
  std::string key;
  std::string value;
  // Set by -o on key status only; the other commands never read it.
  OutputFormat format = OutputFormat::kTable;
};

// Points the library at --root or BKCORE_HOME, when given, after checking
// it looks like a root.
void UseRootIfGiven(const std::string& root) { UseRoot(root, /*required=*/false); }

// Returns 1 so that each command can end with `return Fail(...)` and hand the exit code straight
// to ctx.exitCode through run.
int Fail(const std::string& message) {
  std::cerr << "bkctl: " << DisplayPathsIn(message) << "\n";
  return 1;
}

// What a vault failure means, with the library's own cause when it gave one.
std::string VaultFailure(int rc, const Status& cause) {
  std::string text;
  // kVaultCryptoFailure and any code not listed here fall to the default wording.
  switch (rc) {
    case kVaultKeyringUnavailable:
      text = "the keyring or its root key is missing, malformed or wrong";
      break;
    case kVaultMalformedCipher:
      text = "the input is not a vault ciphertext (\"v<N>.<base64url>\")";
      break;
    case kVaultUnknownKey:
      text = "the ciphertext names a key version that is not in the keyring (retired?)";
      break;
    case kVaultAuthenticationFailed:
      text = "the ciphertext does not verify (altered, truncated, or made by another keyring)";
      break;
    default:
      text = "the cryptographic library failed";
      break;
  }
  // The library's record names the file or the OpenSSL failure; for the
  // other cases it only repeats the above.
  const bool namesMore = rc == kVaultKeyringUnavailable || rc == kVaultCryptoFailure;
  // The cause is added only when it carries an error and rc is one of the two codes whose record
  // says more. For example, kVaultUnknownKey with a failed cause still gives only the fixed text.
  return cause.ok() || !namesMore ? text : text + ": " + cause.message();
}

// A key's creation time: "2026-12-13T08:22:45Z" for scripts, local time
// with its offset ("2026-12-13 09:22:45 +0100") for people.
std::string DateText(int64_t seconds, bool utc) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm tm {};
  // If the seconds cannot be turned into a calendar time, the raw number is printed instead, so a
  // listing never fails on one bad timestamp.
  if ((utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr)
    return std::to_string(seconds);
  // Holds the longer local form, 25 characters for a four-digit year, with room to spare.
  char text[40];
  std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}

std::string ReadStdin() {
  // Reads to end of file byte for byte, so newlines and NUL bytes stay in the data; empty input
  // gives an empty string. Only bad() counts as failure, because reaching end of file also sets
  // the fail bit.
  std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) throw UsageError("cannot read standard input");
  return data;
}

int Init(const Options& o) {
  std::error_code ec;
  const std::string dir = RequiredRoot(o.root);
  // Checked before anything is created, so a malformed --db is refused with the disk untouched.
  if (!o.db.empty() && !IsPostgresConnectionText(o.db)) {
    throw UsageError("--db needs a postgresql:// URL or a libpq keyword/value string");
  }
  // Taken before KeyManager::Init fills the directory, so that the rollback below knows whether to
  // empty the directory or remove it. An error while checking counts as not existing.
  const bool existed = std::filesystem::exists(dir, ec);
  if (const bk::Status made = KeyManager::Init(dir); !made.ok()) {
    return Fail("init failed: " + made.message());
  }
  // The history database; on failure the fresh root goes again (Init took
  // only a missing or empty directory).
  const bk::Status history = CreateHistoryDatabase(dir, o.db);
  if (!history.ok()) {
    // The rollback runs only with --db. Without it, a failed history database leaves the new keys
    // and configuration in place.
    if (!o.db.empty()) {
      if (existed) {
        // A directory that existed before keeps itself and loses only its contents. Errors from
        // the removals land in ec and are not reported.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
          std::filesystem::remove_all(entry.path(), ec);
        }
      } else {
        std::filesystem::remove_all(dir, ec);
      }
    }
    return Fail("init failed: " + history.message());
  }
  ActionTookEffect("installation root " + dir + " was created");
  if (!o.db.empty()) {
    // The connection text goes out through MaskDatabaseUrl, not as the user typed it.
    std::cout << "initialised installation root " << dir << " (key 1 current; history records in "
              << MaskDatabaseUrl(o.db) << ")\n";
  } else {
    std::cout << "initialised installation root " << dir << " (key 1 current)\n";
  }
  return 0;
}

// Says so on stderr when another process holds the keyring lock, before the
// rotation waits for it (a rekey of many records holds it for minutes).
void SayWhenTheKeyringIsBusy() {
  const std::string path = Keyring::LockPath(CurrentInstallationRoot());
  // This is only a notice. KeyManager::Rotate does the waiting, and the lock can change hands
  // between this check and that wait.
  if (FileLock::HeldElsewhere(path)) {
    std::cerr << "bkctl: key rotate: waiting for the keyring lock " << DisplayPath(path)
              << " (held by another key rotate, key retire or rekey)...\n";
  }
}

int Rotate(const Options& o) {
  UseRootIfGiven(o.root);
  SayWhenTheKeyringIsBusy();
  // On success, yields the version of the key that was added and made current.
  const bk::StatusOr<uint32_t> version = KeyManager::Rotate();
  if (!version.ok()) return Fail("key rotate failed: " + version.status().message());
  ActionTookEffect("key " + std::to_string(*version) + " is current");
  std::cout << "key " << *version
            << " is current; re-encryption pending (General/ReAdminNodeEncrypt = 1)\n";
  return 0;
}

int Status(const Options& o) {
  UseRootIfGiven(o.root);
  const bk::StatusOr<KeyringStatus> read = KeyManager::Status();
  if (!read.ok()) return Fail("key status failed: " + read.status().message());
  const KeyringStatus& status = *read;
  // An unreadable flag does not stop the listing. It is reported here, shown as unknown or null,
  // and makes the exit code 1 at the end.
  if (!status.flagKnown) std::cerr << "bkctl: " << status.flagError << "\n";
  if (o.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["current"] = Json::UInt(status.current);
    out["pending"] = status.flagKnown ? Json::Value(status.pendingFlag) : Json::Value();
    Json::Value keys(Json::arrayValue);
    for (const KeyInfo& k : status.keys) {
      Json::Value key(Json::objectValue);
      key["version"] = Json::UInt(k.version);
      key["created"] = Json::Int64(k.created);
      // JSON carries both the raw seconds and the UTC text; the table uses local time with its
      // offset.
      key["createdDate"] = DateText(k.created, /*utc=*/true);
      key["current"] = k.current;
      keys.append(key);
    }
    out["keys"] = keys;
    std::cout << JsonLine(out);
  } else {
    std::cout << "current " << status.current << "\n";
    if (status.flagKnown) {
      std::cout << "pending " << status.pendingFlag << "\n";
    } else {
      std::cout << "pending unknown\n";
    }
    for (const KeyInfo& k : status.keys) {
      std::cout << "key " << k.version << " created " << DateText(k.created, /*utc=*/false)
                << (k.current ? " current" : "") << "\n";
    }
  }
  return status.flagKnown ? 0 : 1;
}

int Retire(const Options& o) {
  UseRootIfGiven(o.root);
  // The database that [Database] url selects; when that cannot be told
  // nothing is retired (an unknown history is no evidence).
  const bk::StatusOr<HistoryDatabase> database = LoadHistoryDatabase();
  if (!database.ok()) return Fail("key retire failed: " + database.status().message());
  // An empty callback, because retire reports no progress.
  std::unique_ptr<HistoryAdapter> history = MakeHistoryAdapter(*database, {});
  std::vector<std::string> blockers;
  const bk::StatusOr<std::vector<uint32_t>> retired =
      RetireKeysBelow(o.below, history.get(), &blockers);
  if (!retired.ok()) {
    // Each blocker names a secret that is still under an old key or cannot be read. They are
    // printed before the failure line, so the last line on stderr is the summary.
    for (const std::string& line : blockers) std::cerr << "bkctl: still needed: " << line << "\n";
    return Fail("key retire failed: " + retired.status().message() +
                (blockers.empty() ? "" : " (run bkctl rekey, or restore what cannot be read)"));
  }
  const std::vector<uint32_t>& removed = *retired;
  if (!removed.empty()) {
    std::string list;
    // For example, removed {1, 2} gives "keys 1, 2 were retired" and the stdout line "retired
    // keys: 1 2".
    for (uint32_t v : removed) list += (list.empty() ? "" : ", ") + std::to_string(v);
    ActionTookEffect(std::string(removed.size() == 1 ? "key " : "keys ") + list +
                     (removed.size() == 1 ? " was" : " were") + " retired");
  }
  if (removed.empty()) {
    std::cout << "no key below " << o.below << "\n";
  } else {
    std::cout << "retired keys:";
    for (uint32_t v : removed) std::cout << " " << v;
    std::cout << "\n";
  }
  return 0;
}

int Encrypt(const Options& o) {
  UseRootIfGiven(o.root);
  std::string input = ReadStdin();
  SecString plain(input);
  // The plaintext now lives only in the SecString, so the ordinary string buffer that held stdin
  // is wiped at once.
  wipeString(input);
  SecString cipher;
  bk::Status cause;
  // A return of zero means success; any nonzero code is put into words by VaultFailure.
  if (int rc = SecuritySS::VaultEncryptInfo(plain, cipher, &cause)) {
    return Fail("vault encrypt failed: " + VaultFailure(rc, cause));
  }
  // The output is written with its size and no newline is added, so the bytes on stdout are
  // exactly the ciphertext. Piped into vault decrypt, it comes back unchanged.
  std::cout.write(cipher.data(), static_cast<std::streamsize>(cipher.size()));
  std::cout.flush();
  StdoutHealthy();  // keeps the reason of a failed write for the report at exit
  return 0;
}

int Decrypt(const Options& o) {
  UseRootIfGiven(o.root);
  std::string input = ReadStdin();
  SecString cipher(input);
  wipeString(input);
  SecString plain;
  bk::Status cause;
  if (int rc = SecuritySS::VaultDecryptInfo(cipher, plain, &cause)) {
    return Fail("vault decrypt failed: " + VaultFailure(rc, cause));
  }
  // The plaintext is written raw, NUL bytes included; that mirrors what Encrypt read from stdin.
  std::cout.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  std::cout.flush();
  StdoutHealthy();  // keeps the reason of a failed write for the report at exit
  return 0;
}

int ConfigGet(const Options& o) {
  UseRootIfGiven(o.root);
  IniDocument doc;
  const std::string path = ConfigFile::Path();
  const bk::Status loaded = ConfigFile::Load(path, &doc);
  // A missing file gets its own short message; every other load failure passes on the loader's
  // text.
  if (loaded.code() == bk::StatusCode::kNotFound) return Fail("no configuration file " + path);
  if (!loaded.ok()) return Fail(loaded.message());
  std::string value;
  // Get fails when either the section or the key is absent; an item that is present with an empty
  // value prints an empty line.
  if (!doc.Get(o.section, o.key, &value)) return Fail("no item " + o.section + "/" + o.key);
  std::cout << value << "\n";
  return 0;
}

bool LooksNumeric(const std::string& v) {
  int64_t value = 0;
  // A value that ParseDecimal accepts anywhere in the int64 range counts as numeric.
  return ParseDecimal(v, INT64_MIN, INT64_MAX, &value);
}

int ConfigSet(const Options& o) {
  UseRootIfGiven(o.root);
  // The value is stored as a number whenever it parses that way, and as text otherwise.
  CONFIG_ITEM_VALUE_TYPE type =
      LooksNumeric(o.value) ? CONFIG_ITEM_VALUE_NUMBER : CONFIG_ITEM_VALUE_TEXT;
  std::vector<ConfigWriteValue> items{ConfigWriteValue(o.section, o.key, o.value, type)};
  bk::Status cause;
  int rc = ConfigWriter::writeConfig(items, &cause);
  // A name or value that cannot be written is treated as wrong usage, not as a runtime failure.
  if (rc == kConfigWriteInvalidItem) {
    throw UsageError("cannot store " + o.section + "/" + o.key +
                     " (names or value not storable as one INI line)");
  }
  const std::string path = DisplayPath(ConfigFile::Path());
  if (rc == kConfigWriteUnparsable) {
    // The reader's own words name the line.
    return Fail("config set failed: " + cause.message() + "; the file was left as it is");
  }
  // This covers any other nonzero code. The cause is appended only when the writer filled it in.
  if (rc != 0) {
    return Fail("config set failed: cannot lock, read or write " + path +
                (cause.ok() ? std::string() : ": " + cause.message()) +
                "; the file was left as it is");
  }
  ActionTookEffect(o.section + "/" + o.key + " was stored");
  return 0;
}

}  // namespace

void AddSecurityCommands(CLI::App& app, Context& ctx) {
  // One Options serves every subcommand, since only the chosen subcommand's callback runs. The
  // shared_ptr keeps it alive in the callbacks after this function returns, and ctx must outlive
  // parsing.
  auto opts = std::make_shared<Options>();
  // Turns a command function into a callback whose return value becomes ctx.exitCode; a thrown
  // UsageError bypasses this.
  auto run = [&ctx, opts](int (*fn)(const Options&)) {
    return [&ctx, opts, fn] { ctx.exitCode = fn(*opts); };
  };

  auto* init = app.add_subcommand("init",
                                  "Create a fresh installation root (keys, config, "
                                  "sample secrets)");
  AddRootOption(init, &opts->root);
  init->add_option("--db", opts->db,
                   "Keep the history records in this empty PostgreSQL database (postgresql:// "
                   "URL or libpq connection string; creates the table, sets [Database] url)");
  init->callback(run(&Init));

  auto* key = app.add_subcommand("key", "Manage the keyring");
  // Exactly one of rotate, status or retire must follow, so a bare `key` is refused by the parser.
  key->require_subcommand(1);
  auto* rotate = key->add_subcommand("rotate", "Add a key, make it current, flag re-encryption");
  AddRootOption(rotate, &opts->root);
  rotate->callback(run(&Rotate));
  auto* status = key->add_subcommand("status", "List key versions, the current one, the flag");
  AddRootOption(status, &opts->root);
  AddOutputOption(status, &opts->format);
  status->callback(run(&Status));
  auto* retire = key->add_subcommand(
      "retire",
      "Remove keys below a version; refuses while any secret (key files, IAM password, history "
      "records) is under such a key or cannot be read");
  AddRootOption(retire, &opts->root);
  retire->add_option("--below", opts->below, "Remove keys with a lower version")
      ->required()
      ->transform(StrictUnsigned(1, 4294967295u));
  retire->callback(run(&Retire));

  auto* vault = app.add_subcommand("vault", "Encrypt or decrypt standard input");
  vault->require_subcommand(1);
  auto* enc = vault->add_subcommand("encrypt", "Encrypt stdin under the current key");
  AddRootOption(enc, &opts->root);
  enc->callback(run(&Encrypt));
  auto* dec = vault->add_subcommand("decrypt", "Decrypt a vault ciphertext from stdin");
  AddRootOption(dec, &opts->root);
  dec->callback(run(&Decrypt));

  auto* config = app.add_subcommand("config", "Read or change conf/bkcore.ini");
  config->require_subcommand(1);
  auto* get = config->add_subcommand("get", "Print an item's value");
  AddRootOption(get, &opts->root);
  // Positional arguments, taken in the order SECTION, KEY, and for set, VALUE.
  get->add_option("SECTION", opts->section)->required();
  get->add_option("KEY", opts->key)->required();
  get->callback(run(&ConfigGet));
  auto* set = config->add_subcommand("set", "Store an item's value");
  AddRootOption(set, &opts->root);
  set->add_option("SECTION", opts->section)->required();
  set->add_option("KEY", opts->key)->required();
  set->add_option("VALUE", opts->value)->required();
  set->callback(run(&ConfigSet));
}

}  // namespace cli
}  // namespace bk
