// FileUtility: whole-file reads and line-wise atomic writes of the small text
// files of the installation's configuration directory (key files, secrets).
//
// The installation root is the one given to the library's set-up, else
// getCurrentFilePath() + "/.." (kept unresolved); the configuration directory is root + "/conf/".
// Reads return the bytes exactly as stored; a read error anywhere in a file fails the read. Writes
// replace a file atomically with the library's one replacement primitive
// (platform/fs/atomic_file.h): the lines, each followed by one line feed, go
// to a temporary file beside the file a symbolic link leads to, which takes
// the old file's owner, group and mode, is fsynced and renamed over it before
// the directory is fsynced. A crash leaves the old or the new content; a
// failed write leaves the old content. A new file gets 0666 less the umask.
// Stateless; calls on different files may run in parallel, two writers of one
// file are not coordinated. Failures are reported by a false result after a
// level-4 record under module "FileUtility"; the forms with a `cause` also
// give the reason as a bk::Status naming the path and the system error (OK
// on success; may be null).
#pragma once

#include <string>
#include <vector>

#include "platform/security/sec_string.h"
#include "platform/status/status.h"

class FileUtility {
 public:
  // Sets `path` to the installation root.
  static void getCurrentPath(std::string& path);

  // Reads a whole file into `content`. With `inConfDir` the file is
  // root + "/conf/" + name, otherwise `name` is the path. On failure
  // ("Read file error") `content` keeps its value.
  static bool readConfFromFile(const std::string& name, std::string& content, bool inConfDir);
  static bool readConfFromFile(const std::string& name, SecString& content, bool inConfDir);
  static bool readConfFromFile(const std::string& name, std::string& content, bool inConfDir,
                               bk::Status* cause);

  // Writes `lines` to root + name (`name` is appended as is: begin it with "/").
  static bool write2file(const std::string& name, const std::vector<std::string>& lines);
  // Writes `lines` to `path`, used unchanged.
  static bool write2AbsolutePath(const std::string& path, const std::vector<std::string>& lines);
  static bool write2AbsolutePath(const std::string& path, const std::vector<std::string>& lines,
                                 bk::Status* cause);
};
