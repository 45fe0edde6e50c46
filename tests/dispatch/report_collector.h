// ReportCollector: gathers the pass reports of a PingDispatcher so that a
// test can wait for the n-th one. Thread-safe (the sink runs on layer
// threads, under the dispatcher's lock). ExpectReport compares one report
// with the expected rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "membership/ping_dispatcher.h"
#include "platform/log/safe_output.h"

namespace bk {
namespace test {

class ReportCollector {
 public:
  PingDispatcher::ReportSink Sink() {
    return [this](const PingPassReport& r) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
  }
  // The n-th report (1-based), waiting up to `timeoutMs` for it.
  PingPassReport Get(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool came = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return reports_.size() >= n; });
    EXPECT_TRUE(came) << "report " << n << " never came";
    return came ? reports_[n - 1] : PingPassReport();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PingPassReport> reports_;
};

// One expected row of a report; the session is given in clear and compared
// masked.
struct Row {
  std::string ip;
  std::string session;
  int32_t cmd;
  int32_t node = NodeCmdStatus::NODE_REGULAR;
};

inline void ExpectReport(const PingPassReport& r, uint64_t pass, bool finished,
                         const std::vector<Row>& rows) {
  SCOPED_TRACE("pass " + std::to_string(pass));
  EXPECT_EQ(r.pass, pass);
  EXPECT_EQ(r.finished, finished);
  ASSERT_EQ(r.nodes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(r.nodes[i].nodeIP, rows[i].ip);
    EXPECT_EQ(r.nodes[i].session, GetSafeOutputString(rows[i].session, '*', 8)) << rows[i].ip;
    EXPECT_EQ(CmdStatusText(r.nodes[i].cmdStatus), std::string(CmdStatusText(rows[i].cmd)))
        << rows[i].ip;
    EXPECT_EQ(NodeStatusText(r.nodes[i].nodeStatus), std::string(NodeStatusText(rows[i].node)))
        << rows[i].ip;
  }
}

}  // namespace test
}  // namespace bk
