// AcceptLayerKeepalive: the ping policy of a server that the communication
// layer (platform/comm/grpc_layer.h) talks to as its own: pings as often as
// every 100 ms, with or without calls, and no strikes. A server of gRPC's
// default settings closes a connection that pings more than three times
// between its own writes; the layer stays within that too, so this spares the
// node agent (and the benchmarks' simulated fleet, which must be served as
// the agent serves) the strike bookkeeping and any GOAWAY. Header only; call
// before BuildAndStart.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/server_builder.h>

namespace bk {

inline void AcceptLayerKeepalive(grpc::ServerBuilder* builder) {
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 100);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

}  // namespace bk
