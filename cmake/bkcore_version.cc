// Version string of the shared library, for `bkctl version` and consumers.
namespace bk {
const char* LibraryVersion() { return BKCORE_VERSION; }
}  // namespace bk
