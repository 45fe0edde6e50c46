// The etcd endpoint list as typed on the command line or in bkcore.ini
// (ParseEtcdEndpoints).
//
// Beyond not crashing: a refused list gets a message; an accepted one holds
// at least one endpoint, each an IP literal with a port in 1..65535, none
// twice, and written back as "etcd://" with the endpoints' HostPort joined by
// commas it parses again to the same endpoints.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/comm/node_address.h"
#include "platform/etcd/etcd_endpoints.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<bk::EtcdEndpoint> endpoints;
  const bk::Status parsed = bk::ParseEtcdEndpoints(text, &endpoints);
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.code() == bk::StatusCode::kInvalidArgument && !parsed.message().empty());
    return 0;
  }
  FUZZ_CHECK(!endpoints.empty());
  std::set<std::string> seen;
  std::string written = "etcd://";
  for (const bk::EtcdEndpoint& e : endpoints) {
    FUZZ_CHECK(bk::IsIpAddress(e.ip));
    FUZZ_CHECK(e.port >= 1 && e.port <= 65535);
    FUZZ_CHECK(seen.insert(e.HostPort()).second);
    written += (seen.size() == 1 ? "" : ",") + e.HostPort();
  }
  std::vector<bk::EtcdEndpoint> again;
  FUZZ_CHECK(bk::ParseEtcdEndpoints(written, &again).ok());
  FUZZ_CHECK(again.size() == endpoints.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].ip == endpoints[i].ip && again[i].port == endpoints[i].port);
  }
  return 0;
}
