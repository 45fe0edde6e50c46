// Whole-file reads and atomic whole-file replacement for the keyring, the
// root key and the configuration file.
//
// WriteFileAtomically writes to a temporary file in the target's directory,
// gives it `mode`, fsyncs it, renames it over the target and fsyncs the
// directory: a crash leaves the old or the new file, never a torn one, and a
// failure leaves the old file and no temporary behind. With `exclusive` the
// target must not exist yet (link instead of rename), so two creators cannot
// both succeed. Errors come back as a short text naming the path and the
// system error; file content never appears in it. Stateless, thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

namespace bk {

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error);
bool WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode,
                         bool exclusive, std::string* error);
// The directory part of `path` ("." when there is none).
std::string DirectoryOf(const std::string& path);

}  // namespace bk
