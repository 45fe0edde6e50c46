/*
 * Builds and checks the etcd keys and JSON values of leader candidates, and picks the leader from
 * one range read. The key ends in the lease as 16 lowercase hex digits, and the value repeats that
 * text beside the candidate's name, so a record is accepted only when key, lease and value agree.
 * FindLeader takes the key with the lowest create revision as the leader and its term. ReadLeader
 * adds the revision the read was made at.
 */
#include "membership/leader_record.h"

#include <json/json.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace bk {

namespace {
std::string LeaseHex(int64_t lease) {
  char text[17];
  // The unsigned cast prints a negative lease as its two's-complement bits, so any value fills
  // exactly 16 digits plus the terminator; lease 255 gives "00000000000000ff".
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
    // Bytes outside 0x20..0x7e fail whether char is signed or not, so control characters and every
    // non-ASCII byte are refused.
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

Status DecodeLeaderRecord(const std::string& cluster, const EtcdKeyValue& kv,
                          std::string* candidate) {
  // kv.lease is what both the key name and the value's lease field are checked against below.
  if (kv.lease == 0) {
    return Status::Corruption("not held under a lease");
  }
  if (kv.key != LeaderKey(cluster, kv.lease)) {
    return Status::Corruption("its name is not the lease it is held under");
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string ignored;
  if (!reader->parse(kv.value.data(), kv.value.data() + kv.value.size(), &value, &ignored) ||
      !value.isObject()) {
    return Status::Corruption("its value is not a JSON object");
  }
  if (!value["candidate"].isString() || !IsValidCandidateName(value["candidate"].asString())) {
    return Status::Corruption("field 'candidate' missing or not 1..128 printable characters");
  }
  if (!value["lease"].isString() || value["lease"].asString() != LeaseHex(kv.lease)) {
    return Status::Corruption("field 'lease' missing or not the lease the key is held under");
  }
  *candidate = value["candidate"].asString();
  return Status::Ok();
}

LeaderView FindLeader(const std::string& cluster, const std::vector<EtcdKeyValue>& kvs) {
  LeaderView view;
  const EtcdKeyValue* lowest = nullptr;
  for (const EtcdKeyValue& kv : kvs) {
    // Strict < keeps the first of equal create revisions in the order of kvs.
    if (lowest == nullptr || kv.createRevision < lowest->createRevision) lowest = &kv;
  }
  view.candidates = static_cast<int>(kvs.size());
  // With no keys the view has present false and no error, so Leads() is false.
  if (lowest == nullptr) return view;
  view.present = true;
  view.key = lowest->key;
  view.lease = lowest->lease;
  view.term = static_cast<uint64_t>(lowest->createRevision);
  const Status decoded = DecodeLeaderRecord(cluster, *lowest, &view.candidate);
  if (!decoded.ok()) {
    // Emptied so that a view with an error never names a candidate, while key, lease and term keep
    // naming the key that blocks the election.
    view.candidate.clear();
    view.error = "leader key " + lowest->key + " is not a candidate's: " + decoded.message() +
                 "; nobody leads until it is removed";
  }
  return view;
}

Status ReadLeader(EtcdClient& client, const std::string& cluster, LeaderView* view) {
  std::vector<EtcdKeyValue> kvs;
  int64_t revision = 0;
  BK_RETURN_IF_ERROR(client.RangePrefix(LeaderPrefix(cluster), &kvs, &revision));
  *view = FindLeader(cluster, kvs);
  view->revision = revision;
  return Status::Ok();
}

}  // namespace bk
