// The installation root a bkctl command works on, and paths as bkctl prints
// them.
//
// A command that takes --root uses it, or else BKCORE_HOME (the variable the
// library itself goes by); the root is checked (conf/ must be a directory),
// then exported as BKCORE_HOME so that the library sees the same root.
// Paths are printed absolute and normalised (no "bin/..", no "//").
//
// Main thread only (changes the environment). Failures throw UsageError.
#pragma once

#include <string>

namespace bk {
namespace cli {

// `path` made absolute and normalised, without a trailing '/'; `path`
// itself when that cannot be done.
std::string DisplayPath(const std::string& path);

// The root given by --root (`root`), else by BKCORE_HOME; empty when neither
// is set. Absolute and normalised.
std::string ChosenRoot(const std::string& root);

// Points the library at the chosen root after checking it holds conf/, and
// returns it. With neither --root nor BKCORE_HOME: a usage error when
// `required`, otherwise nothing changes and the result is empty (the
// library's own root is used).
std::string UseRoot(const std::string& root, bool required);

}  // namespace cli
}  // namespace bk
