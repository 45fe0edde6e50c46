#include "platform/comm/communication_layer_api.h"

#include <atomic>

namespace {
std::atomic<CommunicationLayerAPI*> g_layer{nullptr};
}

CommunicationLayerAPI* CommunicationLayerAPI::GetLayer() { return g_layer.load(std::memory_order_acquire); }

void CommunicationLayerAPI::InstallLayer(CommunicationLayerAPI* layer) {
  g_layer.store(layer, std::memory_order_release);
}
