// AlarmCounter: while it lives, SIGALRM runs a handler that only counts (no
// SA_RESTART, so an interrupted system call fails with EINTR); the previous
// disposition comes back on destruction. For tests that storm a thread with
// signals (pthread_kill). One at a time per process.
#pragma once

#include <signal.h>

#include <atomic>

namespace bk {
namespace test {

class AlarmCounter {
 public:
  AlarmCounter() {
    struct sigaction action {};
    action.sa_handler = &AlarmCounter::Handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGALRM, &action, &previous_) == 0;
  }
  ~AlarmCounter() {
    if (installed_) sigaction(SIGALRM, &previous_, nullptr);
  }
  AlarmCounter(const AlarmCounter&) = delete;
  AlarmCounter& operator=(const AlarmCounter&) = delete;

  bool Installed() const { return installed_; }
  // Signals handled so far, by any counter of this process.
  static int Count() { return Handled().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& Handled() {
    static std::atomic<int> handled{0};
    return handled;
  }
  static void Handle(int) { Handled().fetch_add(1, std::memory_order_relaxed); }

  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace test
}  // namespace bk
