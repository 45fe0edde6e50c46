#include "platform/keymgmt/key_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"
#include "platform/security/aes_gcm.h"
#include "platform/security/vault.h"
#include "platform/text/random_hex.h"

namespace fs = std::filesystem;

namespace bk {
namespace {

const mode_t kSecretFileMode = 0600;

// A random sample secret: 24 random bytes as hex. Nothing built in.
bool SampleSecret(std::string* out) { return RandomHex(24, out); }

// A fresh ciphertext of a random sample secret, under the keyring of `root`.
bool SampleCipher(const std::string& root, std::string* cipher, std::string* error) {
  std::string plain;
  if (!SampleSecret(&plain)) {
    *error = "the random generator failed";
    return false;
  }
  Status encrypted = VaultEncrypt(root, plain, cipher);
  wipeString(plain);
  if (!encrypted.ok()) {
    *error = "cannot encrypt a sample secret (" + encrypted.message() + ")";
    return false;
  }
  return true;
}

bool WriteSecretFile(const std::string& path, const std::string& text, std::string* error) {
  Status written = WriteFileAtomically(path, text, ReplaceOptions{kSecretFileMode, true});
  if (!written.ok()) *error = written.message();
  return written.ok();
}

bool Populate(const std::string& dir, std::string* error) {
  std::error_code ec;
  for (const char* sub : {"bin", "conf", "conf/cert", "conf/kmc", "data", "log"}) {
    fs::create_directory(fs::path(dir) / sub, ec);
    if (ec) {
      *error = "cannot create " + (fs::path(dir) / sub).string() + ": " + ec.message();
      return false;
    }
  }
  for (const char* sub : {"conf/cert", "conf/kmc"}) {
    fs::permissions(fs::path(dir) / sub, fs::perms::owner_all, ec);
  }
  const std::string& root = dir;
  if (Status created = Keyring::Create(root); !created.ok()) {
    *error = created.message();
    return false;
  }

  // bkcore.ini, with a few words for the person who opens it.
  std::string iamCipher;
  if (!SampleCipher(root, &iamCipher, error)) return false;
  const std::string ini =
      "; bkcore configuration. Change items with `bkctl config set SECTION KEY VALUE`.\n"
      "[General]\n"
      "; Non-zero while stored secrets still have to be re-encrypted under the\n"
      "; current key (set by `bkctl key rotate`, cleared by the re-encryption).\n"
      "ReAdminNodeEncrypt = 0\n"
      "\n"
      "[AdminNode]\n"
      "; The admin node's IAM password, encrypted by the vault.\n"
      "IAMPasswd = " +
      iamCipher + "\n";
  if (!WriteSecretFile(root + "/conf/bkcore.ini", ini, error)) return false;

  // dbkey: two pairs, first ":" second ";" third ":" fourth ";" and a line feed.
  std::string dbkey;
  for (int i = 0; i < 4; ++i) {
    std::string cipher;
    if (!SampleCipher(root, &cipher, error)) return false;
    dbkey += cipher + (i % 2 == 0 ? ":" : ";");
  }
  dbkey += "\n";
  if (!WriteSecretFile(root + "/conf/dbkey", dbkey, error)) return false;
  for (const char* name : {"/conf/cakey", "/conf/cert/AdminNode.secret"}) {
    std::string cipher;
    if (!SampleCipher(root, &cipher, error) ||
        !WriteSecretFile(root + name, cipher + "\n", error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool KeyManager::Init(const std::string& dir, std::string* error) {
  std::error_code ec;
  bool created = false;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec)) {
      *error = dir + " already exists and is not an empty directory; refusing to touch it";
      return false;
    }
  } else {
    created = fs::create_directories(dir, ec);
    if (ec || !created) {
      *error = "cannot create " + dir + ": " + ec.message();
      return false;
    }
  }
  if (Populate(dir, error)) return true;
  // Undo: everything in `dir` is ours, since it was empty or new.
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  if (created) fs::remove(dir, ec);
  return false;
}

bool KeyManager::Rotate(uint32_t* version, std::string* error) {
  const std::string root = CurrentInstallationRoot();
  FileLock lock(Keyring::LockPath(root));
  if (!lock.locked()) {
    *error = lock.error();
    return false;
  }
  Keyring keyring;
  if (bk::Status loaded = keyring.Load(root); !loaded.ok()) {
    *error = loaded.message();
    return false;
  }
  const StatusOr<uint32_t> next = keyring.AddKey();
  if (!next.ok()) {
    *error = next.status().message();
    return false;
  }
  std::vector<ConfigWriteValue> flag{
      ConfigWriteValue("General", "ReAdminNodeEncrypt", uint64_t{1}, CONFIG_ITEM_VALUE_NUMBER)};
  if (int rc = ConfigWriter::writeConfig(flag)) {
    *error = "cannot set General/ReAdminNodeEncrypt in the configuration (error " +
             std::to_string(rc) + "); the keyring was not changed";
    return false;
  }
  if (bk::Status saved = keyring.Save(); !saved.ok()) {
    *error = saved.message() + " (the re-encryption flag is set; the current key is unchanged)";
    return false;
  }
  *version = *next;
  return true;
}

bool KeyManager::Status(KeyringStatus* status, std::string* error) {
  Keyring keyring;
  if (bk::Status loaded = keyring.Load(CurrentInstallationRoot()); !loaded.ok()) {
    *error = loaded.message();
    return false;
  }
  KeyringStatus out;
  out.keys = keyring.List();
  out.current = keyring.current();
  const StatusOr<int32_t> flag = ReadConfigInt("General", "ReAdminNodeEncrypt");
  out.flagKnown = flag.ok();
  if (flag.ok()) {
    out.pendingFlag = *flag;
  } else {
    out.flagError = flag.status().message();
  }
  *status = std::move(out);
  return true;
}

bool KeyManager::Retire(uint32_t below, std::vector<uint32_t>* removed, std::string* error) {
  const std::string root = CurrentInstallationRoot();
  FileLock lock(Keyring::LockPath(root));
  if (!lock.locked()) {
    *error = lock.error();
    return false;
  }
  Keyring keyring;
  if (bk::Status loaded = keyring.Load(root); !loaded.ok()) {
    *error = loaded.message();
    return false;
  }
  const StatusOr<int32_t> flag = ReadConfigInt("General", "ReAdminNodeEncrypt");
  if (!flag.ok()) {
    *error = "cannot read the re-encryption flag (" + flag.status().message() + "); no key retired";
    return false;
  }
  if (*flag != 0) {
    *error = "re-encryption is pending (General/ReAdminNodeEncrypt = " + std::to_string(*flag) +
             "): secrets may still be under the old keys; run it before retiring keys";
    return false;
  }
  StatusOr<std::vector<uint32_t>> gone = keyring.RetireBelow(below);
  if (!gone.ok()) {
    *error = gone.status().message();
    return false;
  }
  if (!gone->empty()) {
    if (bk::Status saved = keyring.Save(); !saved.ok()) {
      *error = saved.message();
      return false;
    }
  }
  removed->swap(*gone);
  return true;
}

}  // namespace bk
