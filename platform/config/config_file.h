// ConfigFile: the installation's configuration file conf/bkcore.ini, the
// storage behind ConfigReader and ConfigWriter.
//
// Load reads and parses the file as it is now. Update changes items under an
// exclusive lock (flock on "bkcore.ini.lock" beside the file, which also
// serialises threads of one process) and replaces the file atomically: a
// temporary file in the same directory, fsync, rename, fsync of the
// directory. It stores all items or none and never replaces a file it cannot
// parse. Errors come back as text naming the path and the cause, never a
// value. Stateless, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/config/ini_document.h"

namespace bk {

struct ConfigItem {
  std::string section;
  std::string key;
  std::string value;
};

class ConfigFile {
 public:
  enum Status { kOk = 0, kMissing, kUnparsable, kIoError, kInvalidItem };

  // <installation root>/conf/bkcore.ini.
  static std::string Path();

  // kOk, kMissing (no file: `doc` left empty), kUnparsable or kIoError.
  static Status Load(const std::string& path, IniDocument* doc, std::string* error);

  // Stores `items` (a missing file is created, mode 0600; an existing one
  // keeps its mode). On success `doc`, when given, receives the new content.
  static Status Update(const std::string& path, const std::vector<ConfigItem>& items,
                       IniDocument* doc, std::string* error);
};

}  // namespace bk
