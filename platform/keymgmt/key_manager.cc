/*
 * Creates an installation root and manages its keyring. Init checks the target directory, then
 * Populate creates the subdirectories, the keyring and encrypted sample secrets; if any step
 * fails, Init removes what was made. Rotate and Retire both take the keyring lock, load the
 * keyring, change it and save it. Rotate writes the re-encryption flag before it saves the new
 * key. Retire reads that flag and refuses to act unless it is zero. Status reads the keyring and
 * the flag without taking the lock.
 */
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

// Owner read and write only, for every file written through WriteSecretFile.
const mode_t kSecretFileMode = 0600;

// A random sample secret: 24 random bytes as hex. Nothing built in.
Status SampleSecret(std::string* out) { return RandomHex(24, out); }

// A fresh ciphertext of a random sample secret, under the keyring of `root`.
Status SampleCipher(const std::string& root, std::string* cipher) {
  std::string plain;
  // A generator failure is reported as Internal with this fixed text, and its own cause is not
  // carried on.
  if (!SampleSecret(&plain).ok()) return Status::Internal("the random generator failed");
  Status encrypted = VaultEncrypt(root, plain, cipher);
  // The plain sample is wiped before either return, whether or not encryption succeeded.
  wipeString(plain);
  if (!encrypted.ok()) {
    return Status(encrypted.code(), "cannot encrypt a sample secret (" + encrypted.message() + ")");
  }
  return Status::Ok();
}

Status WriteSecretFile(const std::string& path, const std::string& text) {
  return WriteFileAtomically(path, text, ReplaceOptions{kSecretFileMode, true});
}

Status Populate(const std::string& dir) {
  std::error_code ec;
  // Parents come before children in this list, because create_directory makes one level only; a
  // directory that already exists does not set an error.
  for (const char* sub : {"bin", "conf", "conf/cert", "conf/kmc", "data", "log"}) {
    fs::create_directory(fs::path(dir) / sub, ec);
    if (ec) {
      return Status::IoError("cannot create " + (fs::path(dir) / sub).string() + ": " +
                             ec.message());
    }
  }
  for (const char* sub : {"conf/cert", "conf/kmc"}) {
    // Narrows the two key directories to owner_all (0700).
    fs::permissions(fs::path(dir) / sub, fs::perms::owner_all, ec);
  }
  const std::string& root = dir;
  // The keyring must exist before the first SampleCipher call, because each cipher is made under
  // the keyring of root.
  BK_RETURN_IF_ERROR(Keyring::Create(root));

  // bkcore.ini, with a few words for the person who opens it.
  std::string iamCipher;
  BK_RETURN_IF_ERROR(SampleCipher(root, &iamCipher));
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
  BK_RETURN_IF_ERROR(WriteSecretFile(root + "/conf/bkcore.ini", ini));

  // dbkey: two pairs, first ":" second ";" third ":" fourth ";" and a line feed.
  std::string dbkey;
  // Even i adds ':' and odd i adds ';', so four ciphers c0..c3 give "c0:c1;c2:c3;" and then the
  // line feed.
  for (int i = 0; i < 4; ++i) {
    std::string cipher;
    BK_RETURN_IF_ERROR(SampleCipher(root, &cipher));
    dbkey += cipher + (i % 2 == 0 ? ":" : ";");
  }
  dbkey += "\n";
  BK_RETURN_IF_ERROR(WriteSecretFile(root + "/conf/dbkey", dbkey));
  // Each file gets its own fresh ciphertext followed by a line feed.
  for (const char* name : {"/conf/cakey", "/conf/cert/AdminNode.secret"}) {
    std::string cipher;
    BK_RETURN_IF_ERROR(SampleCipher(root, &cipher));
    BK_RETURN_IF_ERROR(WriteSecretFile(root + name, cipher + "\n"));
  }
  return Status::Ok();
}

}  // namespace

bk::Status KeyManager::Init(const std::string& dir) {
  std::error_code ec;
  bool created = false;
  if (fs::exists(dir, ec)) {
    // An existing file, or a directory with entries, is refused before anything is written.
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec)) {
      return bk::Status::AlreadyExists(
          dir + " already exists and is not an empty directory; refusing to touch it");
    }
  } else {
    created = fs::create_directories(dir, ec);
    // A false result with no error code, meaning nothing was created, is also treated as a
    // failure.
    if (ec || !created) return bk::Status::IoError("cannot create " + dir + ": " + ec.message());
  }
  bk::Status populated = Populate(dir);
  if (populated.ok()) return populated;
  // Undo: everything in `dir` is ours, since it was empty or new.
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  if (created) fs::remove(dir, ec);
  return populated;
}

bk::StatusOr<uint32_t> KeyManager::Rotate() {
  const std::string root = CurrentInstallationRoot();
  FileLock lock;
  // The lock is taken before Load, so another holder cannot interleave its own load, change and
  // save with this one.
  BK_RETURN_IF_ERROR(lock.Lock(Keyring::LockPath(root)));
  Keyring keyring;
  BK_RETURN_IF_ERROR(keyring.Load(root));
  // Until Save below, the new key lives only in this Keyring object.
  bk::StatusOr<uint32_t> next = keyring.AddKey();
  if (!next.ok()) return next;
  std::vector<ConfigWriteValue> flag{
      ConfigWriteValue("General", "ReAdminNodeEncrypt", uint64_t{1}, CONFIG_ITEM_VALUE_NUMBER)};
  bk::Status written;
  // A non-zero rc is a failure. If the writer left `written` ok, the code falls back to kInternal,
  // so the caller never gets an ok Status here.
  if (int rc = ConfigWriter::writeConfig(flag, &written)) {
    return bk::Status(written.ok() ? bk::StatusCode::kInternal : written.code(),
                      "cannot set General/ReAdminNodeEncrypt in the configuration (error " +
                          std::to_string(rc) + "); the keyring was not changed");
  }
  // The flag is already written at this point, so a failed Save leaves the flag set and the old
  // key current.
  if (bk::Status saved = keyring.Save(); !saved.ok()) {
    return bk::Status(saved.code(), saved.message() +
                                        " (the re-encryption flag is set; the current key is "
                                        "unchanged)");
  }
  return next;
}

bk::StatusOr<KeyringStatus> KeyManager::Status() {
  Keyring keyring;
  BK_RETURN_IF_ERROR(keyring.Load(CurrentInstallationRoot()));
  KeyringStatus out;
  out.keys = keyring.List();
  out.current = keyring.current();
  // An unreadable flag does not fail Status; it sets flagKnown to false and records the reason in
  // flagError.
  const StatusOr<int32_t> flag = ReadConfigInt("General", "ReAdminNodeEncrypt");
  out.flagKnown = flag.ok();
  if (flag.ok()) {
    out.pendingFlag = *flag;
  } else {
    out.flagError = flag.status().message();
  }
  return out;
}

bk::StatusOr<std::vector<uint32_t>> KeyManager::Retire(uint32_t below) {
  const std::string root = CurrentInstallationRoot();
  FileLock lock;
  BK_RETURN_IF_ERROR(lock.Lock(Keyring::LockPath(root)));
  Keyring keyring;
  BK_RETURN_IF_ERROR(keyring.Load(root));
  // Unlike Status, an unreadable flag here stops the operation.
  const StatusOr<int32_t> flag = ReadConfigInt("General", "ReAdminNodeEncrypt");
  if (!flag.ok()) {
    return bk::Status(flag.status().code(), "cannot read the re-encryption flag (" +
                                                flag.status().message() + "); no key retired");
  }
  if (*flag != 0) {
    return bk::Status::FailedPrecondition(
        "re-encryption is pending (General/ReAdminNodeEncrypt = " + std::to_string(*flag) +
        "): secrets may still be under the old keys; run it before retiring keys");
  }
  bk::StatusOr<std::vector<uint32_t>> gone = keyring.RetireBelow(below);
  // The keyring is saved only when at least one key was removed; an empty result leaves the file
  // untouched.
  if (gone.ok() && !gone->empty()) BK_RETURN_IF_ERROR(keyring.Save());
  return gone;
}

}  // namespace bk
