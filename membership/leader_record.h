// Leader keys of the dispatchers' election in etcd. Every candidate keeps one
// key under "/bkcore/<cluster>/leader/", named after its lease (16 hex
// digits) and attached to it, holding {"candidate":<who>,"lease":"<hex>"}.
// The key with the lowest create revision leads; its create revision is the
// leader's term, so a later leader always has a higher term.
//
// A key under the prefix that is not such a record (a value that does not
// parse, a lease other than the one it names, no lease at all) is never
// taken for a candidate's: when it is the lowest, nobody leads until it is
// removed (LeaderView::error says which key and why). That way a stray or
// forged key can stop the election but never make two leaders.
//
// Plain values and functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/etcd/etcd_client.h"

namespace bk {

// "/bkcore/<cluster>/leader/" and the key of the candidate under `lease`.
std::string LeaderPrefix(const std::string& cluster);
std::string LeaderKey(const std::string& cluster, int64_t lease);

// True for 1..128 printable ASCII characters (what `bkctl` shows as <who>).
bool IsValidCandidateName(const std::string& candidate);

std::string EncodeLeaderRecord(const std::string& candidate, int64_t lease);
// kCorruption with a reason (never the value's text) unless `kv` is a
// well-formed record held under the lease its key names.
Status DecodeLeaderRecord(const std::string& cluster, const EtcdKeyValue& kv,
                          std::string* candidate);

struct LeaderView {
  bool present = false;   // some key is under the prefix
  std::string candidate;  // who leads (empty with error)
  uint64_t term = 0;      // the create revision of the lowest key
  std::string key;        // the lowest key
  int64_t lease = 0;
  int candidates = 0;    // keys under the prefix
  std::string error;     // the lowest key is not a candidate's (see above)
  int64_t revision = 0;  // the etcd revision the view was read at

  bool Leads() const { return present && error.empty(); }
  bool SameLeader(const LeaderView& other) const {
    return present == other.present && key == other.key && term == other.term &&
           error == other.error && candidates == other.candidates;
  }
};

// The leader among the keys read under the prefix.
LeaderView FindLeader(const std::string& cluster, const std::vector<EtcdKeyValue>& kvs);
// One linearizable read of the prefix; the client's status when etcd did
// not answer.
Status ReadLeader(EtcdClient& client, const std::string& cluster, LeaderView* view);

}  // namespace bk
