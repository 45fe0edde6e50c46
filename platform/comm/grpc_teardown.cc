#include "platform/comm/grpc_teardown.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <thread>

namespace bk {

bool WaitForGrpcTeardown(std::chrono::milliseconds limit) {
  // gRPC announces the end of its shutdown by no event a caller can wait on;
  // it only answers whether it is still initialised. The teardown usually
  // takes a few milliseconds, so the poll starts short and backs off.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds step(200);
  while (grpc_is_initialized()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::microseconds(20000));
  }
  return true;
}

}  // namespace bk
