#include "platform/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/atomic_file.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"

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
  FileLock lock(LockPath(path));
  if (!lock.locked()) {
    *error = lock.error();
    return kIoError;
  }
  IniDocument current;
  Status status = Load(path, &current, error);
  if (status != kOk && status != kMissing) return status;
  for (const ConfigItem& item : items) {
    if (!current.Set(item.section, item.key, item.value, error)) {
      *error = "cannot store " + IniDocument::Printable(item.section) + "/" +
               IniDocument::Printable(item.key) + ": " + *error;
      return kInvalidItem;
    }
  }
  if (!WriteFileAtomically(path, current.text(), ReplaceOptions{kNewFileMode, false}, error)) {
    return kIoError;
  }
  if (doc) *doc = std::move(current);
  return kOk;
}

}  // namespace bk
