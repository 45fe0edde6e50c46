/*
 * Caps glibc malloc at one arena, unless MALLOC_ARENA_MAX or a GLIBC_TUNABLES entry naming
 * malloc.arena_max already sets one.
 */
#include "tools/bkctl/agent/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace bk {
namespace cli {

void UseOneMallocArena() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "malloc.arena_max") != nullptr) return;
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace cli
}  // namespace bk
