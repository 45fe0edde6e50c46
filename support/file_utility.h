// FileUtility: whole-file reads and line-wise atomic writes of the small text
// files of the installation's configuration directory (key files, secrets).
//
// The installation root is getCurrentFilePath() + "/.." (kept unresolved); the
// configuration directory is root + "/conf/". Reads return the bytes exactly
// as stored. Writes replace a file atomically: the lines (each followed by one
// line feed) go to a temporary file in the same directory, which is fsynced and
// renamed over the target before the directory is fsynced, so a crash leaves
// the old or the new content and a failed write leaves the old content. An
// existing file keeps its mode; a new one gets 0666 less the umask.
// Stateless; calls on different files may run in parallel, two writers of one
// file are not coordinated (the last rename wins). Failures are reported by a
// false result after a level-4 record under module "FileUtility".
#pragma once

#include <string>
#include <vector>

#include "platform/security/sec_string.h"

class FileUtility {
 public:
  // Sets `path` to the installation root.
  static void getCurrentPath(std::string& path);

  // Reads a whole file into `content`. With `inConfDir` the file is
  // root + "/conf/" + name, otherwise `name` is the path. On failure
  // ("Read file error") `content` keeps its value.
  static bool readConfFromFile(const std::string& name, std::string& content, bool inConfDir);
  static bool readConfFromFile(const std::string& name, SecString& content, bool inConfDir);

  // Writes `lines` to root + name (`name` is appended as is: begin it with "/").
  static bool write2file(const std::string& name, const std::vector<std::string>& lines);
  // Writes `lines` to `path`, used unchanged.
  static bool write2AbsolutePath(const std::string& path, const std::vector<std::string>& lines);
};

namespace bk {
namespace testing {
// Replaces the write(2) call used for file content, to simulate a full disk.
// Pass nullptr to restore. Not thread-safe; for tests only.
using WriteFunction = long (*)(int fd, const void* buf, unsigned long count);
void SetFileWriteFunctionForTesting(WriteFunction fn);
}  // namespace testing
}  // namespace bk
