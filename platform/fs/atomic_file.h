// Whole-file reads and atomic whole-file replacement: the one primitive by
// which the library rewrites the key files, the keyring, the root key and the
// configuration file.
//
// WriteFileAtomically(path, data, options):
//   - follows symbolic links (the final component, link after link, dangling
//     ones too) and replaces the file they lead to, with its temporary file
//     in that file's own directory, so a key file kept on another volume stays
//     linked and gets the new content;
//   - writes a temporary file ".<name>.bktmp-<unique>" beside it, created
//     with `newFileMode` (the kernel applies the umask; the process-wide
//     umask is never read or changed), and when the target exists gives the
//     temporary the target's owner, group and mode through its descriptor;
//   - fsyncs and closes the temporary, renames it over the target (or, with
//     `exclusive`, links it, so that an existing target is never replaced)
//     and fsyncs the directory;
//   - first removes the temporaries of this target that a crash left behind
//     (nothing ever reads them: readers open the target only).
// A crash leaves the old or the new file, never a torn one. Every write,
// fsync, close, rename and directory error is detected: a Status naming the
// path and the system error, never file content (not-found, already-exists,
// permission-denied or io-error). A failure
// before the rename leaves the old file and no temporary; a failure after it
// (directory fsync) leaves the new content in place, possibly not yet
// durable, and still reports the failure. Two unlocked writers of one file do not
// corrupt it, but one of them may fail; writers of shared files hold a
// FileLock. Every call goes through FileSystem::Current() and reaches its
// crash points (kTempWritten, kTempSynced, kRenamed, kBeforeDirSync).
//
// ReadWholeFile returns the bytes exactly as stored; a read error anywhere in
// the file is an error, never taken as its end. Its buffers are wiped.
// Stateless, thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/status/status.h"

namespace bk {

struct ReplaceOptions {
  mode_t newFileMode = 0600;  // for a target that does not exist yet (umask applies)
  bool exclusive = false;     // the target must not exist yet
};

Status ReadWholeFile(const std::string& path, std::string* data);
Status WriteFileAtomically(const std::string& path, const std::string& data,
                           const ReplaceOptions& options);
// The directory part of `path` ("." when there is none).
std::string DirectoryOf(const std::string& path);
// The temporary-file prefix of `path`'s replacements (".<name>.bktmp-").
std::string TemporaryPrefixOf(const std::string& path);

}  // namespace bk
