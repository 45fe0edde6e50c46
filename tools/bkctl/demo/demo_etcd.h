// DemoEtcd: the private single-member etcd that `bkctl demo` runs for its
// cluster: plaintext on 127.0.0.1, two free ports (loopback_ports.h), its data
// under a directory of the demo's temporary root. The demo pauses it
// (SIGSTOP) to hold back etcd's answers for a moment and resumes it
// (SIGCONT).
//
// Ownership: owns the etcd process; Stop (also run by the destructor) resumes
// a paused etcd, ends it and reaps it. The process is killed with the demo
// (PR_SET_PDEATHSIG SIGKILL, which also ends a paused process). One thread.
// Failure: Start and WaitForKeys return the cause as a Status (Start's names
// the log file to read).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/etcd/etcd_client.h"
#include "platform/status/status.h"
#include "tools/bkctl/demo/child_process.h"

namespace bk {
namespace cli {

class DemoEtcd {
 public:
  DemoEtcd() = default;
  ~DemoEtcd() { Stop(); }

  // Starts `binary` with its data in `dir` (created), its log in `logFile`,
  // and waits until it answers (a few attempts on other ports).
  Status Start(const std::string& binary, const std::string& dir, const std::string& logFile);
  // The endpoint list of bkctl's --members: etcd://127.0.0.1:PORT.
  std::string MembersUrl() const;
  // The command line it runs, to show.
  const std::vector<std::string>& argv() const { return argv_; }
  // Waits until at least `count` keys start with `prefix`; after `timeoutMs`,
  // the last answer as the cause (how many keys, or etcd's failure).
  Status WaitForKeys(const std::string& prefix, size_t count, int timeoutMs);
  void Pause();
  void Resume();
  void Stop();

 private:
  Status StartOnce(const std::string& binary, const std::string& dir, const std::string& logFile);
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<EtcdClient> probe_;
  std::vector<std::string> argv_;
  int clientPort_ = 0;
  bool paused_ = false;
};

// The full path of `program` found on PATH, or empty.
std::string FindOnPath(const std::string& program);

}  // namespace cli
}  // namespace bk
