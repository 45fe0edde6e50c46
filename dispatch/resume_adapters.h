// Resume adapters: bridge the communication layer's HandlerResume (raw reply
// bytes and a status) to long-lived target objects that want a parsed reply.
//
//   WrapperResume<Result, Inner>                      HandlerResume; owns Inner;
//       parses the payload into a fresh Result (status 0 only) and calls Inner;
//       an answer that does not parse reaches Inner as a null result with
//       status 0 (see dispatch/reply_classification.h).
//   WrapperPersistentResume<Result, Resume>           calls target(result, status).
//   WrapperPersistentResumeFromConnection<Result, R>  calls target(result, status,
//       address), the address captured when the request was sent; when the
//       target also takes the request's generation (a number the sender chose
//       to tell its own requests apart), target(result, status, address,
//       generation). The generation stays on this side: it is never sent.
//   WrapperPersistentTimerResume<Resume>              HandlerResume; calls target().
//
// Targets are held by reference, never owned: a target must outlive every
// request and alarm made for it. The layer owns the outer adapter and destroys
// it once; destroying it destroys the inner adapter and never calls the target.
// Adapters hold no locks; they run on the layer thread that delivers.
//
// This header also defines the member templates of CommunicationLayerAPI.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "platform/comm/communication_layer_api.h"
#include "support/log.h"

// Module name of the records written by the member templates.
extern const std::string g_CommunicationLayerModule;

template <class Result, class Inner>
class WrapperResume : public HandlerResume {
 public:
  explicit WrapperResume(Inner* inner) : inner_(inner) {}
  WrapperResume(const WrapperResume&) = delete;
  WrapperResume& operator=(const WrapperResume&) = delete;

  void operator()(std::string payload, ResumeStatus status) override {
    if (status != RESUME_OK) {
      (*inner_)(nullptr, status);
      return;
    }
    Result result;
    if (!result.ParseFromString(payload)) {
      // An answer came, but there is nothing in it to read.
      (*inner_)(nullptr, RESUME_OK);
      return;
    }
    (*inner_)(&result, RESUME_OK);
  }

  ~WrapperResume() override { delete inner_; }

 private:
  Inner* inner_;
};

template <class Result, class Resume>
class WrapperPersistentResume {
 public:
  explicit WrapperPersistentResume(Resume& target) : target_(target) {}
  virtual ~WrapperPersistentResume() = default;
  void operator()(Result* result, ResumeStatus status) { target_(result, status); }

 private:
  Resume& target_;
};

template <class Result, class Resume>
class WrapperPersistentResumeFromConnection {
 public:
  WrapperPersistentResumeFromConnection(Resume& target, const Connection& connection,
                                        uint64_t generation = 0)
      : target_(target), address_(connection.GetAddress()), generation_(generation) {}
  virtual ~WrapperPersistentResumeFromConnection() = default;
  void operator()(Result* result, ResumeStatus status) {
    if constexpr (std::is_invocable_v<Resume&, Result*, ResumeStatus, const std::string&,
                                      uint64_t>) {
      target_(result, status, address_, generation_);
    } else {
      target_(result, status, address_);
    }
  }

 private:
  Resume& target_;
  std::string address_;
  uint64_t generation_;
};

template <class Resume>
class WrapperPersistentTimerResume : public HandlerResume {
 public:
  explicit WrapperPersistentTimerResume(Resume& target) : target_(target) {}
  void operator()(std::string /*payload*/, ResumeStatus /*status*/) override { target_(); }
  ~WrapperPersistentTimerResume() override = default;

 private:
  Resume& target_;
};

template <class Result, class Command, class Resume>
bool CommunicationLayerAPI::SendRequestPersistentResume(const Connection& connection,
                                                        const std::string& destination,
                                                        const Command* command, Resume& target,
                                                        int flags, int timeout) {
  try {
    using Inner = WrapperPersistentResume<Result, Resume>;
    Inner* inner = new Inner(target);
    HandlerResume* outer;
    try {
      outer = new WrapperResume<Result, Inner>(inner);
    } catch (...) {
      delete inner;
      throw;
    }
    std::string payload;
    try {
      command->SerializeToString(&payload);
    } catch (...) {
      delete outer;
      throw;
    }
    return SendRequest(connection, destination, payload, outer, flags, timeout);
  } catch (const std::bad_alloc& e) {
    BK_LOG(4, g_CommunicationLayerModule, 0)
        << "SendRequestPersistentResume, malloc failed. error:" << e.what();
    return false;
  }
}

template <class Result, class Command, class Resume>
bool CommunicationLayerAPI::SendRequestPersistentResumeFromConnection(
    const Connection& connection, const std::string& destination, const Command* command,
    Resume& target, int flags, int timeout, uint64_t generation) {
  try {
    using Inner = WrapperPersistentResumeFromConnection<Result, Resume>;
    Inner* inner = new Inner(target, connection, generation);
    HandlerResume* outer;
    try {
      outer = new WrapperResume<Result, Inner>(inner);
    } catch (...) {
      delete inner;
      throw;
    }
    std::string payload;
    try {
      command->SerializeToString(&payload);
    } catch (...) {
      delete outer;
      throw;
    }
    return SendRequest(connection, destination, payload, outer, flags, timeout);
  } catch (const std::bad_alloc& e) {
    BK_LOG(4, g_CommunicationLayerModule, 0)
        << "SendRequestPersistentResumeFromConnection, malloc failed. error:" << e.what();
    return false;
  }
}

template <class Resume>
void CommunicationLayerAPI::SetAlarmPersistentResume(Resume& target, int delay) {
  try {
    HandlerResume* resume = new WrapperPersistentTimerResume<Resume>(target);
    SetAlarm(Connection(), "Alarm", std::string(), resume, 0, delay);
  } catch (const std::bad_alloc& e) {
    BK_LOG(4, g_CommunicationLayerModule, 0)
        << "SetAlarmPersistentResume, malloc failed. error:" << e.what();
  }
}
