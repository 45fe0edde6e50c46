// bkctl init | key rotate|status|retire | vault encrypt|decrypt |
// config get|set: thin shells over KeyManager, the vault and the
// configuration file. `--root DIR` points the library at an installation
// root (BKCORE_HOME=DIR); without it the library's own root is used.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/config/config_file.h"
#include "platform/config/config_writer.h"
#include "platform/db/database_url.h"
#include "history/history_database.h"
#include "history/history_schema.h"
#include "history/postgres_history_table.h"
#include "platform/db/sqlite_db.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "reencrypt/key_retirement.h"
#include "tools/bkctl/commands.h"
#include "tools/bkctl/output_format.h"
#include "tools/bkctl/strict_number.h"

namespace bk {
namespace cli {
namespace {

// Options shared by the commands of this group.
struct Options {
  // Empty means --root was not given. For init the option is required.
  std::string root;
  std::string db;  // init: PostgreSQL database of the history records
  // The threshold for key retire, limited to 1..4294967295 by StrictUnsigned.
  uint32_t below = 0;
  std::string section;
  std::string key;
  std::string value;
  // Used only by key status; every other subcommand prints fixed text.
  OutputFormat format = OutputFormat::kTable;
};

void AddRootOption(CLI::App* cmd, Options* opts, bool required) {
  auto* opt = cmd->add_option("--root", opts->root, "Installation root directory");
  if (required) opt->required();
}

// Points the library at --root, when given, after checking it looks like a root.
void UseRoot(const std::string& root) {
  // With no --root, BKCORE_HOME is left as it is, so the library keeps its own root.
  if (root.empty()) return;
  struct stat st;
  // The only test is that conf/ exists and is a directory. setenv then overwrites any BKCORE_HOME
  // already set.
  if (::stat((root + "/conf").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UsageError("no installation root at '" + root + "' (conf/ is missing; see bkctl init)");
  }
  ::setenv("BKCORE_HOME", root.c_str(), 1);
}

// Returns the exit code, so that callers can write `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "bkctl: " << message << "\n";
  return 1;
}

std::string ReadStdin() {
  // Reads all of stdin. Only badbit counts as an error; reaching the end is the normal stop, and
  // empty input gives an empty string.
  std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) throw UsageError("cannot read standard input");
  return data;
}

int Init(const Options& o) {
  std::error_code ec;
  // A relative or dotted --root becomes an absolute, normalised path. The loop below drops
  // trailing slashes, so "/srv/bk/" becomes "/srv/bk" while "/" stays "/".
  std::string dir = std::filesystem::absolute(o.root, ec).lexically_normal().string();
  if (ec || dir.empty()) throw UsageError("bad --root '" + o.root + "'");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // --db is checked before anything is created, so a malformed value leaves the disk untouched.
  if (!o.db.empty() && !IsPostgresConnectionText(o.db)) {
    throw UsageError("--db needs a postgresql:// URL or a libpq keyword/value string");
  }
  ::setenv("BKCORE_HOME", dir.c_str(), 1);
  // Recorded before KeyManager::Init creates anything. On a later failure, a directory that
  // already existed is only emptied, while one that Init created is removed.
  const bool existed = std::filesystem::exists(dir, ec);
  std::string error;
  if (!KeyManager::Init(dir, &error)) return Fail("init failed: " + error);
  if (!o.db.empty()) {
    // The history table on the server, and [Database] url naming it; on
    // failure the fresh root goes again (Init took only a missing or empty
    // directory).
    std::vector<ConfigWriteValue> items{
        ConfigWriteValue("Database", "url", o.db, CONFIG_ITEM_VALUE_TEXT)};
    // Because of the short-circuit, the configuration is written only after the table exists. An
    // error string left empty here means the write failed, and it gets the message below.
    if (!CreatePostgresHistorySchema(o.db, &error) || ConfigWriter::writeConfig(items) != 0) {
      if (error.empty()) error = "cannot store Database/url in conf/bkcore.ini";
      if (existed) {
        // Removal errors land in `ec` and are ignored; the init failure itself is what gets
        // reported.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
          std::filesystem::remove_all(entry.path(), ec);
        }
      } else {
        std::filesystem::remove_all(dir, ec);
      }
      return Fail("init failed: " + error);
    }
    std::cout << "initialised installation root " << dir << " (key 1 current; history records in "
              << MaskDatabaseUrl(o.db) << ")\n";
    return 0;
  }
  // The one place where a history database comes into being: everywhere else
  // a missing one is a volume that is not there, not an empty history.
  SqliteDb db;
  // Without --db, the SQLite history file and its schema are created here, and any failure is
  // reported with the database's own error text.
  if (!db.Open(DefaultHistoryDbPath(), 10000, SqliteDb::kCreate) || !CreateHistorySchema(db)) {
    return Fail("init failed: cannot create the history database: " + db.error());
  }
  std::cout << "initialised installation root " << dir << " (key 1 current)\n";
  return 0;
}

int Rotate(const Options& o) {
  UseRoot(o.root);
  uint32_t version = 0;
  std::string error;
  if (!KeyManager::Rotate(&version, &error)) return Fail("key rotate failed: " + error);
  std::cout << "key " << version
            << " is current; re-encryption pending (General/ReAdminNodeEncrypt = 1)\n";
  return 0;
}

int Status(const Options& o) {
  UseRoot(o.root);
  KeyringStatus status;
  std::string error;
  if (!KeyManager::Status(&status, &error)) return Fail("key status failed: " + error);
  // An unreadable pending flag is reported on stderr, but the keys are still listed and the
  // command then exits 1.
  if (!status.flagKnown) std::cerr << "bkctl: " << status.flagError << "\n";
  if (o.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["current"] = Json::UInt(status.current);
    // In JSON, an unknown flag becomes null instead of a guessed boolean.
    out["pending"] = status.flagKnown ? Json::Value(status.pendingFlag) : Json::Value();
    Json::Value keys(Json::arrayValue);
    for (const KeyInfo& k : status.keys) {
      Json::Value key(Json::objectValue);
      key["version"] = Json::UInt(k.version);
      key["created"] = Json::Int64(k.created);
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
      std::cout << "key " << k.version << " created " << k.created << (k.current ? " current" : "")
                << "\n";
    }
  }
  return status.flagKnown ? 0 : 1;
}

int Retire(const Options& o) {
  UseRoot(o.root);
  std::vector<uint32_t> removed;
  std::vector<std::string> blockers;
  std::string error;
  // The database that [Database] url selects; when that cannot be told
  // nothing is retired (an unknown history is no evidence).
  HistoryDatabase database;
  // If the history database cannot be resolved, the command stops before RetireKeysBelow runs, so
  // no key is removed.
  if (!LoadHistoryDatabase(&database, &error)) return Fail("key retire failed: " + error);
  // An empty progress callback, since retire draws no progress.
  std::unique_ptr<HistoryAdapter> history = MakeHistoryAdapter(database, {});
  if (!RetireKeysBelow(o.below, history.get(), &removed, &blockers, &error)) {
    // Each blocker goes on its own stderr line before the failure. The rekey hint is added only
    // when there are blockers.
    for (const std::string& line : blockers) std::cerr << "bkctl: still needed: " << line << "\n";
    return Fail("key retire failed: " + error +
                (blockers.empty() ? "" : " (run bkctl rekey, or restore what cannot be read)"));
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
  UseRoot(o.root);
  std::string input = ReadStdin();
  // The plaintext is moved into a SecString and the plain std::string copy is wiped at once.
  SecString plain(input);
  wipeString(input);
  SecString cipher;
  // Any nonzero return code is a failure, and that code is shown in the message.
  if (int rc = SecuritySS::VaultEncryptInfo(plain, cipher)) {
    return Fail("vault encrypt failed (error " + std::to_string(rc) + ")");
  }
  // write() emits the exact bytes with no line feed added, so the output can be piped straight
  // back into vault decrypt.
  std::cout.write(cipher.data(), static_cast<std::streamsize>(cipher.size()));
  std::cout.flush();
  return 0;
}

int Decrypt(const Options& o) {
  UseRoot(o.root);
  std::string input = ReadStdin();
  SecString cipher(input);
  wipeString(input);
  SecString plain;
  if (int rc = SecuritySS::VaultDecryptInfo(cipher, plain)) {
    return Fail("vault decrypt failed (error " + std::to_string(rc) + ")");
  }
  std::cout.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  std::cout.flush();
  return 0;
}

int ConfigGet(const Options& o) {
  UseRoot(o.root);
  IniDocument doc;
  std::string error;
  const std::string path = ConfigFile::Path();
  ConfigFile::Status status = ConfigFile::Load(path, &doc, &error);
  // A missing file gets its own message. Any other load failure passes on the loader's error text.
  if (status == ConfigFile::kMissing) return Fail("no configuration file " + path);
  if (status != ConfigFile::kOk) return Fail(error);
  std::string value;
  if (!doc.Get(o.section, o.key, &value)) return Fail("no item " + o.section + "/" + o.key);
  std::cout << value << "\n";
  return 0;
}

// Accepts an optional leading '-' followed by 1 to 19 digits. "007" and "-12" count as numbers;
// "", "-", "+3" and "1.5" are stored as text.
bool LooksNumeric(const std::string& v) {
  size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
  if (i == v.size() || v.size() - i > 19) return false;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

int ConfigSet(const Options& o) {
  UseRoot(o.root);
  CONFIG_ITEM_VALUE_TYPE type =
      LooksNumeric(o.value) ? CONFIG_ITEM_VALUE_NUMBER : CONFIG_ITEM_VALUE_TEXT;
  std::vector<ConfigWriteValue> items{ConfigWriteValue(o.section, o.key, o.value, type)};
  int rc = ConfigWriter::writeConfig(items);
  // An item that cannot be written as one INI line is a usage error (exit 2). Any other nonzero
  // code is exit 1.
  if (rc == kConfigWriteInvalidItem) {
    throw UsageError("cannot store " + o.section + "/" + o.key +
                     " (names or value not storable as one INI line)");
  }
  if (rc != 0) return Fail("config set failed (error " + std::to_string(rc) + ")");
  return 0;
}

}  // namespace

void AddSecurityCommands(CLI::App& app, Context& ctx) {
  // A single Options serves every subcommand, because only one subcommand's callback runs per
  // invocation.
  auto opts = std::make_shared<Options>();
  // Turns a command function into a CLI11 callback that stores its return value in ctx.exitCode.
  // The shared_ptr copy keeps `opts` alive after this function returns.
  auto run = [&ctx, opts](int (*fn)(const Options&)) {
    return [&ctx, opts, fn] { ctx.exitCode = fn(*opts); };
  };

  auto* init = app.add_subcommand("init",
                                  "Create a fresh installation root (keys, config, "
                                  "sample secrets)");
  AddRootOption(init, opts.get(), /*required=*/true);
  init->add_option("--db", opts->db,
                   "Keep the history records in this empty PostgreSQL database (postgresql:// "
                   "URL or libpq connection string; creates the table, sets [Database] url)");
  init->callback(run(&Init));

  auto* key = app.add_subcommand("key", "Manage the keyring");
  key->require_subcommand(1);
  auto* rotate = key->add_subcommand("rotate", "Add a key, make it current, flag re-encryption");
  AddRootOption(rotate, opts.get(), false);
  rotate->callback(run(&Rotate));
  auto* status = key->add_subcommand("status", "List key versions, the current one, the flag");
  AddRootOption(status, opts.get(), false);
  AddOutputOption(status, &opts->format);
  status->callback(run(&Status));
  auto* retire = key->add_subcommand(
      "retire",
      "Remove keys below a version; refuses while any secret (key files, IAM password, history "
      "records) is under such a key or cannot be read");
  AddRootOption(retire, opts.get(), false);
  retire->add_option("--below", opts->below, "Remove keys with a lower version")
      ->required()
      ->transform(StrictUnsigned(1, 4294967295u));
  retire->callback(run(&Retire));

  auto* vault = app.add_subcommand("vault", "Encrypt or decrypt standard input");
  vault->require_subcommand(1);
  auto* enc = vault->add_subcommand("encrypt", "Encrypt stdin under the current key");
  AddRootOption(enc, opts.get(), false);
  enc->callback(run(&Encrypt));
  auto* dec = vault->add_subcommand("decrypt", "Decrypt a vault ciphertext from stdin");
  AddRootOption(dec, opts.get(), false);
  dec->callback(run(&Decrypt));

  auto* config = app.add_subcommand("config", "Read or change conf/bkcore.ini");
  config->require_subcommand(1);
  auto* get = config->add_subcommand("get", "Print an item's value");
  AddRootOption(get, opts.get(), false);
  // Positional arguments, given in the order SECTION then KEY.
  get->add_option("SECTION", opts->section)->required();
  get->add_option("KEY", opts->key)->required();
  get->callback(run(&ConfigGet));
  auto* set = config->add_subcommand("set", "Store an item's value");
  AddRootOption(set, opts.get(), false);
  set->add_option("SECTION", opts->section)->required();
  set->add_option("KEY", opts->key)->required();
  set->add_option("VALUE", opts->value)->required();
  set->callback(run(&ConfigSet));
}

}  // namespace cli
}  // namespace bk
