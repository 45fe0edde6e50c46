// Eventually: polls a condition another process or thread makes true (state
// in shared memory, a file, a server's answer) that offers nothing to wait
// on, until it holds or the time-out passed. Header-only; call it from any
// thread; `done` runs on the caller's. Failure: returns false after `ms`.
#pragma once

#include <chrono>
#include <thread>

namespace bk {
namespace testing {

template <typename F>
bool Eventually(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  return done();
}

}  // namespace testing
}  // namespace bk
