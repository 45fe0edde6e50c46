/*
 * Holds the process-wide layer pointer and a per-thread flag that marks the layer's threads.
 */
#include "platform/comm/communication_layer_api.h"

#include <atomic>

#include "platform/comm/layer_thread.h"

namespace {
std::atomic<CommunicationLayerAPI*> g_layer{nullptr};
thread_local bool t_onLayerThread = false;
}  // namespace

CommunicationLayerAPI* CommunicationLayerAPI::GetLayer() {
  return g_layer.load(std::memory_order_acquire);
}

void CommunicationLayerAPI::InstallLayer(CommunicationLayerAPI* layer) {
  // Release pairs with the acquire in GetLayer, so a layer built before it is installed is seen
  // fully built.
  g_layer.store(layer, std::memory_order_release);
}

namespace bk {

bool OnLayerThread() { return t_onLayerThread; }

// The previous value is restored on destruction, so nested marks leave the flag as they found it.
LayerThreadMark::LayerThreadMark() : previous_(t_onLayerThread) { t_onLayerThread = true; }

LayerThreadMark::~LayerThreadMark() { t_onLayerThread = previous_; }

}  // namespace bk
