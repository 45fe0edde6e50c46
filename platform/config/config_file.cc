/*
 * Reads and rewrites the INI file. Load reports a missing file as not-found with an empty
 * document, and otherwise reads and parses it. Update holds the lock file, loads the current text,
 * applies every item in memory and writes the result atomically only after all items were
 * accepted.
 */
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

Status ConfigFile::Load(const std::string& path, IniDocument* doc) {
  std::string text;
  // Only a file that is surely absent counts as missing; any other access failure falls through to
  // ReadWholeFile, which reports the real cause.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    *doc = IniDocument();
    return Status::NotFound("configuration file " + path + " is missing");
  }
  BK_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  IniDocument parsed;
  if (Status read = parsed.Parse(text); !read.ok()) {
    return Status::Corruption("cannot parse " + path + " (" + read.message() + ")");
  }
  *doc = std::move(parsed);
  return Status::Ok();
}

Status ConfigFile::Update(const std::string& path, const std::vector<ConfigItem>& items,
                          IniDocument* doc) {
  FileLock lock;
  BK_RETURN_IF_ERROR(lock.Lock(LockPath(path)));
  IniDocument current;
  Status loaded = Load(path, &current);
  // A missing file starts from an empty document, so the first Update creates the file; a read or
  // parse failure stops before anything is written.
  if (!loaded.ok() && loaded.code() != StatusCode::kNotFound) return loaded;
  for (const ConfigItem& item : items) {
    if (Status set = current.Set(item.section, item.key, item.value); !set.ok()) {
      return Status::InvalidArgument("cannot store " + IniDocument::Printable(item.section) + "/" +
                                     IniDocument::Printable(item.key) + ": " + set.message());
    }
  }
  // Reached only after every Set succeeded, so a refused item leaves the file untouched.
  BK_RETURN_IF_ERROR(
      WriteFileAtomically(path, current.text(), ReplaceOptions{kNewFileMode, false}));
  if (doc) *doc = std::move(current);
  return Status::Ok();
}

}  // namespace bk
