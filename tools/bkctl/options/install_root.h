// The installation root a bkctl command works on, and paths as bkctl prints
// them.
//
// A command that takes --root uses it, or else BKCORE_HOME (bkctl's
// documented fallback); main hands that root to the library's set-up
// (SetUpLibrary) once, and a command checks it (conf/ must be a directory).
// Paths are printed absolute and normalised (no "bin/..", no "//"), also
// inside the library's own messages, which name the root in the unresolved
// form the library keeps ("<root>/bin/..").
//
// Main thread only. Failures throw UsageError.
#pragma once

#include <string>

namespace bk {
namespace cli {

// `path` made absolute and normalised, without a trailing '/'; `path`
// itself when that cannot be done.
std::string DisplayPath(const std::string& path);

// `text` (a message of the library) with every mention of the library's
// root in its unresolved form written as DisplayPath writes it.
std::string DisplayPathsIn(const std::string& text);

// The root given by --root (`root`), else by BKCORE_HOME; empty when neither
// is set. Absolute and normalised.
std::string ChosenRoot(const std::string& root);

// ChosenRoot(root), or a usage error when neither --root nor BKCORE_HOME is
// set (for commands that create what they work on, e.g. init).
std::string RequiredRoot(const std::string& root);

// Checks that the chosen root holds conf/ and returns it (the library works
// on it since main's set-up). With neither --root nor BKCORE_HOME: a usage
// error when `required`, otherwise the result is empty (the library's own
// root is used).
std::string UseRoot(const std::string& root, bool required);

}  // namespace cli
}  // namespace bk
