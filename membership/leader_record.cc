#include "membership/leader_record.h"

#include <json/json.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace bk {

namespace {
std::string LeaseHex(int64_t lease) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(lease));
  return text;
}
}  // namespace

std::string LeaderPrefix(const std::string& cluster) { return "/bkcore/" + cluster + "/leader/"; }

std::string LeaderKey(const std::string& cluster, int64_t lease) {
  return LeaderPrefix(cluster) + LeaseHex(lease);
}

bool IsValidCandidateName(const std::string& candidate) {
  if (candidate.empty() || candidate.size() > 128) return false;
  for (char c : candidate) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string EncodeLeaderRecord(const std::string& candidate, int64_t lease) {
  Json::Value value(Json::objectValue);
  value["candidate"] = candidate;
  value["lease"] = LeaseHex(lease);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool DecodeLeaderRecord(const std::string& cluster, const EtcdKeyValue& kv, std::string* candidate,
                        std::string* error) {
  if (kv.lease == 0) {
    *error = "not held under a lease";
    return false;
  }
  if (kv.key != LeaderKey(cluster, kv.lease)) {
    *error = "its name is not the lease it is held under";
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string ignored;
  if (!reader->parse(kv.value.data(), kv.value.data() + kv.value.size(), &value, &ignored) ||
      !value.isObject()) {
    *error = "its value is not a JSON object";
    return false;
  }
  if (!value["candidate"].isString() || !IsValidCandidateName(value["candidate"].asString())) {
    *error = "field 'candidate' missing or not 1..128 printable characters";
    return false;
  }
  if (!value["lease"].isString() || value["lease"].asString() != LeaseHex(kv.lease)) {
    *error = "field 'lease' missing or not the lease the key is held under";
    return false;
  }
  *candidate = value["candidate"].asString();
  return true;
}

LeaderView FindLeader(const std::string& cluster, const std::vector<EtcdKeyValue>& kvs) {
  LeaderView view;
  const EtcdKeyValue* lowest = nullptr;
  for (const EtcdKeyValue& kv : kvs) {
    if (lowest == nullptr || kv.createRevision < lowest->createRevision) lowest = &kv;
  }
  view.candidates = static_cast<int>(kvs.size());
  if (lowest == nullptr) return view;
  view.present = true;
  view.key = lowest->key;
  view.lease = lowest->lease;
  view.term = static_cast<uint64_t>(lowest->createRevision);
  std::string why;
  if (!DecodeLeaderRecord(cluster, *lowest, &view.candidate, &why)) {
    view.candidate.clear();
    view.error = "leader key " + lowest->key + " is not a candidate's: " + why +
                 "; nobody leads until it is removed";
  }
  return view;
}

bool ReadLeader(EtcdClient& client, const std::string& cluster, LeaderView* view,
                std::string* error) {
  std::vector<EtcdKeyValue> kvs;
  int64_t revision = 0;
  if (!client.RangePrefix(LeaderPrefix(cluster), &kvs, &revision, error)) return false;
  *view = FindLeader(cluster, kvs);
  view->revision = revision;
  return true;
}

}  // namespace bk
