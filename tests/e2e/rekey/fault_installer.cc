// The test build of bkctl ("bkctl_faults"): bkctl with the fault-injecting
// file system installed before main() runs, aimed by BKCORE_FAULT
// (crash|fail|pause:<crash point>:<n>), so a test can stop `bkctl rekey` at
// a named step rather than at a random moment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs/fault_file_system.h"

namespace {

struct FaultInstaller {
  FaultInstaller() {
    // Lives for the whole process: the library may reach a crash point
    // until the very end.
    static bk::FaultFileSystem* faults = new bk::FaultFileSystem;
    const bk::Status aimed = faults->FromEnvironment();
    if (!aimed.ok()) {
      std::fprintf(stderr, "bkctl_faults: %s\n", aimed.message().c_str());
      std::_Exit(2);
    }
    bk::FileSystem::Install(faults);
  }
} installer;

}  // namespace
