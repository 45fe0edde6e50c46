// Version string of the shared library, for `bkctl version` and consumers.
#include "bkcore/version.h"

namespace bk {
const char* LibraryVersion() { return BKCORE_VERSION_STRING; }
}  // namespace bk
