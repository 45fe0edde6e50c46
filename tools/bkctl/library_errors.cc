/*
 * Collects the library's warning and error log records while the object lives, so a failed command
 * can name a cause afterwards. The constructor installs the log's record observer and the
 * destructor removes it. A mutex guards both lists because records may arrive on any thread.
 */
#include "tools/bkctl/library_errors.h"

#include "platform/log/log_proxy.h"

namespace bk {
namespace cli {

LibraryErrors::LibraryErrors() {
  log::SetRecordObserver([this](const log::LogRecord& record) {
    // Levels below 3 are dropped; level 4 and above count as errors, level 3 as a warning.
    if (record.level < 3) return;
    std::lock_guard<std::mutex> lock(mu_);
    (record.level >= 4 ? errors_ : warnings_).push_back(record.message);
  });
}

LibraryErrors::~LibraryErrors() { log::SetRecordObserver(nullptr); }

std::string LibraryErrors::Cause() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!errors_.empty()) return errors_.front();
  return warnings_.empty() ? std::string() : warnings_.front();
}

size_t LibraryErrors::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_.size() + warnings_.size();
}

}  // namespace cli
}  // namespace bk
