/*
 * Validates cluster names, builds the etcd key paths of nodes, and turns node records into compact
 * JSON and back. Decoding checks every field's type, then the port's range, then the addresses and
 * the session, and fills a local record that reaches the caller only when all checks pass.
 * ToClusterNodeID maps a decoded record to the identity the dispatcher works with.
 */
#include "membership/node_record.h"

#include <json/json.h>

#include <memory>

#include "platform/comm/node_address.h"

namespace bk {

bool IsValidClusterName(const std::string& cluster) {
  // Length is checked before the characters, so "" and a 65-character name fail at once.
  // "prod-1.eu" passes; "a b" fails on the space.
  if (cluster.empty() || cluster.size() > 64) return false;
  for (char c : cluster) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status CheckClusterName(const std::string& cluster) {
  if (IsValidClusterName(cluster)) return Status::Ok();
  return Status::InvalidArgument(
      "'" + cluster + "' is not a cluster name (1..64 of letters, digits, '_', '-', '.')");
}

std::string NodesPrefix(const std::string& cluster) { return "/bkcore/" + cluster + "/nodes/"; }

std::string NodeKey(const std::string& cluster, const std::string& nodeIP) {
  return NodesPrefix(cluster) + nodeIP;
}

std::string EncodeNodeRecord(const NodeRecord& record) {
  Json::Value value(Json::objectValue);
  value["nodeIP"] = record.nodeIP;
  value["managementIP"] = record.managementIP;
  value["registerName"] = record.registerName;
  value["port"] = record.port;
  value["session"] = record.session;
  Json::StreamWriterBuilder builder;
  // Empty indentation writes the whole object on one line.
  builder["indentation"] = "";
  // Text goes out byte for byte, so every name decodes to what was encoded
  // (escaping would turn bytes that are not UTF-8 into other characters).
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Status DecodeNodeRecord(const std::string& json, NodeRecord* record) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string ignored;
  if (!reader->parse(json.data(), json.data() + json.size(), &value, &ignored) ||
      !value.isObject()) {
    return Status::Corruption("not a JSON object");
  }
  // A missing field reads as null and fails isString, so absence and a wrong type give the same
  // reason.
  for (const char* field : {"nodeIP", "managementIP", "registerName", "session"}) {
    if (!value[field].isString()) {
      return Status::Corruption(std::string("field '") + field + "' missing or not a string");
    }
  }
  // isInt refuses a string "80" and a fraction; 0 and 70000 fail the range.
  if (!value["port"].isInt() || value["port"].asInt() < 1 || value["port"].asInt() > 65535) {
    return Status::Corruption("field 'port' missing or not in 1..65535");
  }
  // Filled locally so that `record` keeps its old value on every failure below.
  NodeRecord out;
  out.nodeIP = value["nodeIP"].asString();
  out.managementIP = value["managementIP"].asString();
  out.registerName = value["registerName"].asString();
  out.port = value["port"].asInt();
  out.session = value["session"].asString();
  // managementIP may be empty; nodeIP and session may not.
  if (!IsIpAddress(out.nodeIP)) {
    return Status::Corruption("field 'nodeIP' is not an IP address");
  }
  if (!out.managementIP.empty() && !IsIpAddress(out.managementIP)) {
    return Status::Corruption("field 'managementIP' is not an IP address");
  }
  if (out.session.empty()) {
    return Status::Corruption("field 'session' is empty");
  }
  *record = std::move(out);
  return Status::Ok();
}

// The port is not carried over, and the session becomes upSessionID.
ClusterNodeID ToClusterNodeID(const NodeRecord& record) {
  ClusterNodeID node;
  node.nodeIP = record.nodeIP;
  node.upSessionID = record.session;
  node.registerName = record.registerName;
  node.managementIP = record.managementIP;
  return node;
}

}  // namespace bk
