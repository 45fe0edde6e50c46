// BenchRoot: a fresh installation root (keys, configuration, empty history
// database) for one benchmark run, made the process's root (BKCORE_HOME) and
// removed at exit. Aborts the run when it cannot be made. Single-threaded;
// used only by the benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/keymgmt/key_manager.h"

namespace bk {
namespace bench {

struct BenchRoot {
  BenchRoot() {
    char tmpl[] = "/tmp/bkcore-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    const std::string dir = base + "/root";
    ::setenv("BKCORE_HOME", dir.c_str(), 1);
    if (const Status made = KeyManager::Init(dir); !made.ok()) {
      std::fprintf(stderr, "cannot create a root: %s\n", made.message().c_str());
      std::abort();
    }
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  std::string base;
};

}  // namespace bench
}  // namespace bk
