// Layer threads: the threads on which a communication layer runs completions
// and alarms, and the guard that keeps blocking calls off them.
//
// A layer marks each of its completion threads with a LayerThreadMark for the
// thread's whole life; OnLayerThread() then tells any code running there
// (a resume, a dispatcher hook, a product's HandleReply) that it must not wait
// for another completion: the one it would wait for may be queued behind it on
// this very thread, and Shutdown waits for it to return. The library's
// blocking calls (GenerateLUN::sendCommand, the diagnosis probe, GrpcLayer's
// Shutdown) check it and fail at once instead.
//
// The mark is thread-local: no locking, any thread may ask.
#pragma once

namespace bk {

// True on a thread that runs a communication layer's completions and alarms.
bool OnLayerThread();

// Marks the current thread as a layer thread while it lives (nests).
class LayerThreadMark {
 public:
  LayerThreadMark();
  ~LayerThreadMark();
  LayerThreadMark(const LayerThreadMark&) = delete;
  LayerThreadMark& operator=(const LayerThreadMark&) = delete;

 private:
  bool previous_;
};

}  // namespace bk
