// getCurrentFilePath: the directory of the running program's files.
//
// Fills `path` with the directory that holds the running executable
// (/proc/self/exe), without a trailing slash. When BKCORE_HOME=<root> is set,
// fills <root>/bin instead, so tests and tools can point the library at any
// installation root. `module` and `requestId` only label a failure record.
// On failure (no /proc) `path` becomes "." and a level-4 record is written.
//
// A root set explicitly (bk::SetExplicitInstallationRoot, done by the
// library's set-up) comes before both: `path` is then <root>/bin, whether
// that directory exists or not, and the root itself is the root (no
// "/bin/.." to resolve). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

void getCurrentFilePath(std::string& path, const std::string& module, const uint64_t& requestId);

namespace bk {

// Sets the process's installation root; empty returns to BKCORE_HOME and the
// executable's directory.
void SetExplicitInstallationRoot(const std::string& root);
// The root set explicitly, or empty.
std::string ExplicitInstallationRoot();
// The installation root: the explicit one, else getCurrentFilePath() + "/.."
// (unresolved). `module` and `requestId` label a failure record.
std::string ResolveInstallationRoot(const std::string& module, uint64_t requestId);

}  // namespace bk
