/*
 * Whole-file reads and atomic line-wise writes relative to the installation root. The shorter
 * overloads delegate to the forms taking a `cause`, which do the work: a read goes through
 * bk::ReadWholeFile into a local buffer and reaches the caller's string only on success; a write
 * joins the lines, each followed by a line feed, and hands them to bk::WriteFileAtomically.
 * Temporary copies of file content are wiped before returning.
 */
#include "support/file_utility.h"

#include <string.h>

#include "platform/fs/atomic_file.h"
#include "platform/log/current_file_path.h"
#include "support/log.h"

namespace {

const char kModule[] = "FileUtility";
const mode_t kNewFileMode = 0666;  // less the umask, applied by the kernel

}  // namespace

void FileUtility::getCurrentPath(std::string& path) {
  path = bk::ResolveInstallationRoot(kModule, 0);
}

bool FileUtility::readConfFromFile(const std::string& name, std::string& content, bool inConfDir) {
  return readConfFromFile(name, content, inConfDir, nullptr);
}

bool FileUtility::readConfFromFile(const std::string& name, std::string& content, bool inConfDir,
                                   bk::Status* cause) {
  std::string path = name;
  if (inConfDir) {
    std::string root;
    getCurrentPath(root);
    path = root + "/conf/" + name;
  }
  std::string data;
  bk::Status read = bk::ReadWholeFile(path, &data);
  if (!read.ok()) {
    BK_LOG(4, kModule, 0) << "Read file error";
    if (cause) *cause = std::move(read);
    return false;
  }
  // Swapping rather than assigning leaves the caller's previous content in `data`, where it is
  // wiped; on failure `content` is never touched because the read went to `data`.
  content.swap(data);
  bk::wipeString(data);
  if (cause) *cause = bk::Status::Ok();
  return true;
}

bool FileUtility::readConfFromFile(const std::string& name, SecString& content, bool inConfDir) {
  std::string temp = content.toString();
  if (!readConfFromFile(name, temp, inConfDir)) {
    bk::wipeString(temp);
    return false;
  }
  content.assign(temp);
  content.wipeString(temp);
  return true;
}

bool FileUtility::write2file(const std::string& name, const std::vector<std::string>& lines) {
  std::string root;
  getCurrentPath(root);
  // Plain concatenation: root "/opt/x" with name "/conf/dbkey" gives "/opt/x/conf/dbkey", while
  // "conf/dbkey" would give "/opt/xconf/dbkey".
  return write2AbsolutePath(root + name, lines);
}

bool FileUtility::write2AbsolutePath(const std::string& path,
                                     const std::vector<std::string>& lines) {
  return write2AbsolutePath(path, lines, nullptr);
}

bool FileUtility::write2AbsolutePath(const std::string& path, const std::vector<std::string>& lines,
                                     bk::Status* cause) {
  std::string data;
  for (const std::string& line : lines) data += line + "\n";
  bk::Status written = bk::WriteFileAtomically(path, data, bk::ReplaceOptions{kNewFileMode, false});
  // Wiped whether or not the write succeeded, before any record is written.
  bk::wipeString(data);
  if (!written.ok()) {
    BK_LOG(4, kModule, 0) << "write2file error: " << path;
    BK_LOG(3, kModule, 0) << written.message();
    if (cause) *cause = std::move(written);
    return false;
  }
  if (cause) *cause = bk::Status::Ok();
  return true;
}
