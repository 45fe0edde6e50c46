// CommunicationLayerAPI: the process-wide communication layer between nodes.
//
// A process installs one layer at start (InstallLayer) and removes it at
// shutdown; GetLayer() returns it, or null when none is installed. Time-outs
// and alarm delays are milliseconds.
//
// SendRequest / SetAlarm take ownership of the resume whatever they return.
// SendRequest returns true when the request was accepted: the resume is then
// invoked exactly once, with RESUME_OK and the serialized reply or with
// RESUME_TIMEOUT; false means nothing was sent and the resume is destroyed
// uninvoked. Resumes run on the layer's threads, possibly concurrently, never
// inside the call that handed them over; a layer marks those threads with
// bk::LayerThreadMark (layer_thread.h) so that nothing waits for a completion
// there. All members are thread-safe.
//
// The member templates wrap a long-lived target object in the resume adapters
// of dispatch/resume_adapters.h, which defines them; include that header to
// use them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/comm/connection.h"
#include "platform/comm/handler_resume.h"

class CommunicationLayerAPI {
 public:
  virtual ~CommunicationLayerAPI() = default;

  // The installed layer, or null.
  static CommunicationLayerAPI* GetLayer();
  // Installs `layer` (not owned) as the process-wide layer; null removes it.
  static void InstallLayer(CommunicationLayerAPI* layer);

  // The connection to the node at `address`: its address when the node can
  // be reached, empty when it cannot.
  virtual Connection GetConnection(std::string address) = 0;

  virtual bool SendRequest(const Connection& connection, const std::string& destination,
                           const std::string& payload, HandlerResume* resume, int flags,
                           int timeoutMs) = 0;

  // Invokes `resume` once after `delayMs` (called with an empty connection,
  // destination "Alarm" and an empty payload).
  virtual bool SetAlarm(const Connection& connection, const std::string& destination,
                        const std::string& payload, HandlerResume* resume, int flags,
                        int delayMs) = 0;

  template <class Result, class Command, class Resume>
  bool SendRequestPersistentResume(const Connection& connection, const std::string& destination,
                                   const Command* command, Resume& target, int flags, int timeout);

  // `generation`, kept by the adapter and handed back to a target that takes
  // it, lets the target tell its requests apart; it is not sent.
  template <class Result, class Command, class Resume>
  bool SendRequestPersistentResumeFromConnection(const Connection& connection,
                                                 const std::string& destination,
                                                 const Command* command, Resume& target, int flags,
                                                 int timeout, uint64_t generation = 0);

  template <class Resume>
  void SetAlarmPersistentResume(Resume& target, int delay);
};
