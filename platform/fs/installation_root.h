// CurrentInstallationRoot: the installation root the security, configuration
// and database components work under.
//
// It is getCurrentFilePath() + "/.." (unresolved), the same root that
// FileUtility::getCurrentPath names: BKCORE_HOME=<root> gives <root>/bin/..,
// otherwise the directory of the running executable followed by "/..". The
// executable's directory is resolved once per process and remembered (it
// cannot move); BKCORE_HOME is looked at on every call. Thread-safe.
#pragma once

#include <string>

namespace bk {

std::string CurrentInstallationRoot();

}  // namespace bk
