// TermJournal: an optional record of what a node agent did with the commands
// that carried a dispatcher leader's term, one line per decision, appended to
// a file in the order the decisions were taken (CommandTermFence::SetJournal
// takes each decision and writes its line as one step):
//
//   2026-12-14T02:31:07.123Z obeyed term=812
//   2026-12-14T02:31:07.456Z refused term=811 newest=812
//   2026-12-14T02:31:07.100Z learned term=815
//
// "obeyed": the command went on to its service; "refused": it came from a
// deposed leader and reached no service (answered with result code 3),
// `newest` being the term the node knew; "learned": the leader key in etcd
// named a newer term than any the node knew. Times are UTC wall-clock
// milliseconds. Commands without a term (no election) are not recorded.
//
// For an operator it answers, after a failover, which leader's commands this
// node carried out and when, and that none of a deposed leader was. It grows
// by one line per command (a ping per dispatcher pass), so it is off unless
// asked for; lines are appended with O_APPEND, so a rotation that truncates
// the file in place (logrotate's copytruncate) loses nothing that follows.
//
// Ownership: owns its file descriptor. Threads: Append from any thread, each
// line one write(2); callers that need lines in decision order serialise
// their calls (the fence does). Failure: Open returns the cause; a write that
// fails is counted (WriteFailures) and said once in a level-3 record, and the
// agent serves on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status/status.h"

namespace bk {

class TermJournal {
 public:
  enum class Verdict { kObeyed, kRefused, kLearned };

  // Opens (creating, mode 0640) `path` for appending.
  static StatusOr<std::unique_ptr<TermJournal>> Open(const std::string& path);
  ~TermJournal();
  TermJournal(const TermJournal&) = delete;
  TermJournal& operator=(const TermJournal&) = delete;

  // One line; `newest` is written for kRefused only.
  void Append(Verdict verdict, uint64_t term, uint64_t newest);
  uint64_t WriteFailures() const { return writeFailures_.load(std::memory_order_relaxed); }
  const std::string& path() const { return path_; }

 private:
  TermJournal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
  std::atomic<uint64_t> writeFailures_{0};
};

}  // namespace bk
