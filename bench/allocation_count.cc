/*
 * Replaces global operator new and delete with forms over malloc and free; each new, array forms
 * included, bumps one process-wide atomic counter that Allocations reads.
 */
#include "bench/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for 1 byte, so new returns a distinct pointer or throws.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bk {
namespace bench {

uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench
}  // namespace bk
