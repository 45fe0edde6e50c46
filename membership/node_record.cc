#include "membership/node_record.h"

#include <json/json.h>

#include <memory>

#include "platform/comm/node_address.h"

namespace bk {

bool IsValidClusterName(const std::string& cluster) {
  if (cluster.empty() || cluster.size() > 64) return false;
  for (char c : cluster) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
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
  builder["indentation"] = "";
  // Text goes out byte for byte, so every name decodes to what was encoded
  // (escaping would turn bytes that are not UTF-8 into other characters).
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool DecodeNodeRecord(const std::string& json, NodeRecord* record, std::string* error) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string ignored;
  if (!reader->parse(json.data(), json.data() + json.size(), &value, &ignored) ||
      !value.isObject()) {
    *error = "not a JSON object";
    return false;
  }
  for (const char* field : {"nodeIP", "managementIP", "registerName", "session"}) {
    if (!value[field].isString()) {
      *error = std::string("field '") + field + "' missing or not a string";
      return false;
    }
  }
  if (!value["port"].isInt() || value["port"].asInt() < 1 || value["port"].asInt() > 65535) {
    *error = "field 'port' missing or not in 1..65535";
    return false;
  }
  NodeRecord out;
  out.nodeIP = value["nodeIP"].asString();
  out.managementIP = value["managementIP"].asString();
  out.registerName = value["registerName"].asString();
  out.port = value["port"].asInt();
  out.session = value["session"].asString();
  if (!IsIpAddress(out.nodeIP)) {
    *error = "field 'nodeIP' is not an IP address";
    return false;
  }
  if (!out.managementIP.empty() && !IsIpAddress(out.managementIP)) {
    *error = "field 'managementIP' is not an IP address";
    return false;
  }
  if (out.session.empty()) {
    *error = "field 'session' is empty";
    return false;
  }
  *record = std::move(out);
  return true;
}

ClusterNodeID ToClusterNodeID(const NodeRecord& record) {
  ClusterNodeID node;
  node.nodeIP = record.nodeIP;
  node.upSessionID = record.session;
  node.registerName = record.registerName;
  node.managementIP = record.managementIP;
  return node;
}

}  // namespace bk
