// A node record as a follower reads it from etcd (DecodeNodeRecord): any
// process that can write under the cluster's prefix decides these bytes.
//
// Beyond not crashing: a refused value gets a reason that never quotes the
// value; an accepted one has an IP address as nodeIP, an IP address or
// nothing as managementIP, a port in 1..65535 and a session, and encodes to
// a value that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "membership/node_record.h"
#include "platform/comm/node_address.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  const std::string value(reinterpret_cast<const char*>(data), size);
  bk::NodeRecord record;
  const bk::Status decoded = bk::DecodeNodeRecord(value, &record);
  if (!decoded.ok()) {
    const std::string& error = decoded.message();
    FUZZ_CHECK(!error.empty());
    // Reasons are fixed texts: a value long enough to be told apart from
    // them never shows in one.
    FUZZ_CHECK(value.size() < 48 || error.find(value) == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(bk::IsIpAddress(record.nodeIP));
  FUZZ_CHECK(record.managementIP.empty() || bk::IsIpAddress(record.managementIP));
  FUZZ_CHECK(record.port >= 1 && record.port <= 65535);
  FUZZ_CHECK(!record.session.empty());
  bk::NodeRecord again;
  FUZZ_CHECK(bk::DecodeNodeRecord(bk::EncodeNodeRecord(record), &again).ok());
  FUZZ_CHECK(again.nodeIP == record.nodeIP && again.managementIP == record.managementIP &&
             again.registerName == record.registerName && again.port == record.port &&
             again.session == record.session);
  return 0;
}
