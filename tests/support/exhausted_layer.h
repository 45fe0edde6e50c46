// ExhaustedLayer: a communication layer that runs out of memory in SendRequest
// and SetAlarm, after destroying the resume it was handed (it owns it whatever
// happens). For the out-of-memory paths of the member templates and their
// callers. Every node counts as reachable.
#pragma once

#include <new>
#include <string>

#include "platform/comm/communication_layer_api.h"

namespace bk {
namespace test {

class ExhaustedLayer : public CommunicationLayerAPI {
 public:
  Connection GetConnection(std::string address) override { return Connection(address); }
  bool SendRequest(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                   int, int) override {
    delete resume;
    throw std::bad_alloc();
  }
  bool SetAlarm(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                int, int) override {
    delete resume;
    throw std::bad_alloc();
  }
};

}  // namespace test
}  // namespace bk
