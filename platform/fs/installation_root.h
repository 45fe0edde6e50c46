// CurrentInstallationRoot: the installation root the security, configuration
// and database components work under.
//
// It is the same root that FileUtility::getCurrentPath names: the root given
// to the library's set-up (setup/library_setup.h) when there is one, else
// getCurrentFilePath() + "/.." (unresolved): BKCORE_HOME=<root> gives
// <root>/bin/.., otherwise the directory of the running executable followed
// by "/..". BKCORE_HOME is looked at on every call. Thread-safe.
#pragma once

#include <string>

namespace bk {

std::string CurrentInstallationRoot();

}  // namespace bk
