// Counts every allocation made with operator new in the process (ours,
// protobuf's, gRPC's C++ ones; not plain mallocs): a benchmark that links
// bk_allocation_count replaces the global operator new and delete with
// counting forms over malloc and free. For allocation figures beside the
// timings. The count is process-wide and atomic: any thread.
#pragma once

#include <cstdint>

namespace bk {
namespace bench {

// Allocations made with operator new since the process started.
uint64_t Allocations();

}  // namespace bench
}  // namespace bk
