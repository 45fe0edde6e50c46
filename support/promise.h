// tavo::promise / tavo::future / tavo::future_shared_state: a one-shot hand-over
// of a value from one thread (the completion) to another (the waiter).
//
// The shared state holds a semaphore (count 0), a mutex, the value and two
// flags (stored, taken). set_value copies the value in under the mutex and
// posts the semaphore; get waits on the semaphore, then takes the value under
// the mutex. A value set before the waiter starts is not lost. The state lives
// as long as any promise, future or running set_value refers to it (shared
// ownership). One value per state: a second get would wait for a second
// set_value. Any thread may set or get. get_until waits at most until a
// deadline and leaves a value that comes later to nobody. A wait interrupted
// by a signal is resumed; other failures of the primitives raise their Boost
// exceptions.
#pragma once

#include <errno.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/interprocess_semaphore.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <utility>

namespace tavo {

template <class T>
struct future_shared_state {
  boost::interprocess::interprocess_semaphore semaphore{0};
  boost::mutex mutex;
  T value{};
  bool valueStored = false;
  bool valueTaken = false;
};

// Waits for the state's value and returns a copy of it, marking it taken.
template <class T>
T wait_and_take(future_shared_state<T>& state) {
  // A signal handled by the waiting thread ends sem_wait with EINTR, which
  // the semaphore raises as an exception. The value may still be on its way,
  // and whoever sets it may hold a reference to the waiter's objects: wait
  // again rather than unwind.
  for (;;) {
    try {
      state.semaphore.wait();
      break;
    } catch (const boost::interprocess::interprocess_exception& e) {
      if (e.get_native_error() != EINTR) throw;
    }
  }
  boost::lock_guard<boost::mutex> lock(state.mutex);
  state.valueTaken = true;
  return state.value;
}

// As wait_and_take, but gives up at `deadline` (UTC): false, `out` untouched.
template <class T>
bool wait_and_take_until(future_shared_state<T>& state, const boost::posix_time::ptime& deadline,
                         T* out) {
  for (;;) {
    try {
      if (!state.semaphore.timed_wait(deadline)) return false;
      break;
    } catch (const boost::interprocess::interprocess_exception& e) {
      if (e.get_native_error() != EINTR) throw;
    }
  }
  boost::lock_guard<boost::mutex> lock(state.mutex);
  state.valueTaken = true;
  *out = state.value;
  return true;
}

template <class T>
class future {
 public:
  explicit future(boost::shared_ptr<future_shared_state<T>> state) : state_(std::move(state)) {}
  // Blocks until the value is set, then returns a copy of it.
  T get() { return wait_and_take(*state_); }
  // Blocks until the value is set or `deadline` (UTC) passes; true with the
  // value in `out`, or false.
  bool get_until(const boost::posix_time::ptime& deadline, T* out) {
    return wait_and_take_until(*state_, deadline, out);
  }

 private:
  boost::shared_ptr<future_shared_state<T>> state_;
};

template <class T>
class promise {
 public:
  promise() : state_(boost::make_shared<future_shared_state<T>>()) {}

  void set_value(const T& v) {
    boost::shared_ptr<future_shared_state<T>> state = state_;  // keep it alive meanwhile
    boost::lock_guard<boost::mutex> lock(state->mutex);
    state->value = v;  // CopyFrom for protobuf messages
    state->valueStored = true;
    state->semaphore.post();
  }

  future<T> get_future() { return future<T>(state_); }
  const boost::shared_ptr<future_shared_state<T>>& shared_state() const { return state_; }

 private:
  boost::shared_ptr<future_shared_state<T>> state_;
};

}  // namespace tavo
