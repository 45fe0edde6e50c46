// RouteGrpcLogs: gRPC's own records (connection and TLS handshake failures
// among them) go to the process's log, under module "grpc", instead of
// straight to stderr.
//
// gRPC error records become level 4, info level 2, debug level 1. A failed TLS
// handshake, which on a node agent means a peer was refused (no client
// certificate, one of another CA, an expired one, or no TLS at all), is
// written as "TLS handshake refused: " followed by gRPC's reason; the reason
// is the TLS library's error text and holds no key or session. A gRPC server
// tells of a refused handshake in nothing but that record, so a process that
// serves (the node agent, CountServerHandshakeRefusals) counts refusals from
// it; a client counts its own from the ends of its requests instead (the
// gRPC layer), never from the log.
//
// Process-wide and idempotent; the gRPC layer and the node agent call
// RouteGrpcLogsIfAllowed when they start, and bkctl RouteGrpcLogs first thing
// in main. A host process that keeps gRPC's log for itself declines the
// routing (SetGrpcLogRoutingAllowed(false), done by the library's set-up)
// before it creates a layer or an agent; a routing already installed stays.
// Any thread.
#pragma once

namespace bk {

void RouteGrpcLogs();
// Whether layers and agents may route gRPC's log (true unless declined).
void SetGrpcLogRoutingAllowed(bool allowed);
bool GrpcLogRoutingAllowed();
// Counts each refused handshake record in bkcore_comm_tls_handshakes_refused_total
// from now on (a process that serves gRPC; see above).
void CountServerHandshakeRefusals();
// RouteGrpcLogs, unless the routing was declined.
void RouteGrpcLogsIfAllowed();

}  // namespace bk
