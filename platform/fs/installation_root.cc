/*
 * Resolves the root, labelling any failure record "SecuritySS" with request 0.
 */
#include "platform/fs/installation_root.h"

#include "platform/log/current_file_path.h"

namespace bk {

std::string CurrentInstallationRoot() { return ResolveInstallationRoot("SecuritySS", 0); }

}  // namespace bk
