// ConfigFile: the installation's configuration file conf/bkcore.ini, the
// storage behind ConfigReader and ConfigWriter.
//
// Load reads and parses the file as it is now. Update changes items under an
// exclusive lock (LockPath(): flock on "bkcore.ini.lock" beside the file,
// which also serialises threads of one process and is re-entrant within a
// thread, so a caller may hold it across a read and a write) and replaces the
// file atomically with WriteFileAtomically (through a symbolic link, keeping
// owner, group and mode). It stores all items or none and never replaces a file it cannot
// parse. Errors come back as a Status naming the path and the cause, never a
// value. Stateless, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/config/ini_document.h"
#include "platform/status/status.h"

namespace bk {

struct ConfigItem {
  std::string section;
  std::string key;
  std::string value;
};

class ConfigFile {
 public:
  // <installation root>/conf/bkcore.ini.
  static std::string Path();
  // The lock file that serialises writers of the file at `path`.
  static std::string LockPath(const std::string& path) { return path + ".lock"; }

  // OK; not-found when there is no file (`doc` left empty); corruption when
  // it cannot be parsed; otherwise the file system's cause.
  static Status Load(const std::string& path, IniDocument* doc);

  // Stores `items` (a missing file is created, mode 0600; an existing one
  // keeps its owner, group and mode). On success `doc`, when given, receives
  // the new content. Invalid-argument when an item cannot be stored,
  // corruption when the file cannot be parsed (it is left as it is),
  // otherwise the cause of the lock, read or write that failed.
  static Status Update(const std::string& path, const std::vector<ConfigItem>& items,
                       IniDocument* doc);
};

}  // namespace bk
