// LogCapture: collects the log records written while it lives (tests only).
//
// Installs a record observer and lowers the threshold to `level` for its
// lifetime; restores both afterwards. Thread-safe: records may come from any
// thread. Only one LogCapture may be alive at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log_proxy.h"

namespace bk {
namespace test {

class LogCapture {
 public:
  explicit LogCapture(int level = 0) : savedLevel_(bk::log::Level()) {
    bk::log::SetLevel(level);
    bk::log::SetRecordObserver([this](const bk::log::LogRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() {
    bk::log::SetRecordObserver(nullptr);
    bk::log::SetLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<bk::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Messages only, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }
  // True when some record has exactly this level and message.
  bool Has(int level, const std::string& message) const {
    for (const auto& r : Records())
      if (r.level == level && r.message == message) return true;
    return false;
  }
  // True when some record's message contains `part`.
  bool Contains(const std::string& part) const {
    for (const auto& r : Records())
      if (r.message.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  int savedLevel_;
  mutable std::mutex mu_;
  std::vector<bk::log::LogRecord> records_;
};

}  // namespace test
}  // namespace bk
