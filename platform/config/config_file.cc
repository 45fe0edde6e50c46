#include "platform/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/security/atomic_file.h"
#include "platform/security/file_lock.h"
#include "platform/security/installation_root.h"

namespace bk {
namespace {

const mode_t kNewFileMode = 0600;

}  // namespace

std::string ConfigFile::Path() { return CurrentInstallationRoot() + "/conf/bkcore.ini"; }

ConfigFile::Status ConfigFile::Load(const std::string& path, IniDocument* doc, std::string* error) {
  std::string text;
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    *doc = IniDocument();
    return kMissing;
  }
  if (!ReadWholeFile(path, &text, error)) return kIoError;
  IniDocument parsed;
  if (!parsed.Parse(text, error)) {
    *error = "cannot parse " + path + " (" + *error + ")";
    return kUnparsable;
  }
  *doc = std::move(parsed);
  return kOk;
}

ConfigFile::Status ConfigFile::Update(const std::string& path, const std::vector<ConfigItem>& items,
                                      IniDocument* doc, std::string* error) {
  FileLock lock(path + ".lock");
  if (!lock.locked()) {
    *error = lock.error();
    return kIoError;
  }
  IniDocument current;
  Status status = Load(path, &current, error);
  if (status != kOk && status != kMissing) return status;
  mode_t mode = kNewFileMode;
  struct stat st;
  if (status == kOk && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  for (const ConfigItem& item : items) {
    if (!current.Set(item.section, item.key, item.value, error)) {
      *error = "cannot store " + IniDocument::Printable(item.section) + "/" +
               IniDocument::Printable(item.key) + ": " + *error;
      return kInvalidItem;
    }
  }
  if (!WriteFileAtomically(path, current.text(), mode, /*exclusive=*/false, error)) {
    return kIoError;
  }
  if (doc) *doc = std::move(current);
  return kOk;
}

}  // namespace bk
