// ScopedLayerInstall: installs a communication layer as the process-wide one
// for the life of this object and removes it (when it is still the installed
// one) on destruction. Does not own the layer, which must outlive it. For the
// thread that sets a process up and tears it down.
#pragma once

#include "platform/comm/communication_layer_api.h"

namespace bk {

class ScopedLayerInstall {
 public:
  explicit ScopedLayerInstall(CommunicationLayerAPI* layer) : layer_(layer) {
    CommunicationLayerAPI::InstallLayer(layer);
  }
  ~ScopedLayerInstall() {
    if (CommunicationLayerAPI::GetLayer() == layer_) CommunicationLayerAPI::InstallLayer(nullptr);
  }
  ScopedLayerInstall(const ScopedLayerInstall&) = delete;
  ScopedLayerInstall& operator=(const ScopedLayerInstall&) = delete;

 private:
  CommunicationLayerAPI* layer_;
};

}  // namespace bk
