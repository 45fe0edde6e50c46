/*
 * Builds an spdlog sink that writes each record to standard error, prefixed with "<N>" for its
 * syslog priority. Separately, StderrIsJournal checks whether standard error is the journal's
 * stream. It compares the device and inode in JOURNAL_STREAM with fstat of standard error.
 */
#include "platform/log/journal_stream_sink.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace bk {
namespace log {
namespace {

// Level to syslog digit: critical, and any level not listed, maps to '2'.
char Priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return '7';
    case spdlog::level::info:
      return '6';
    case spdlog::level::warn:
      return '4';
    case spdlog::level::err:
      return '3';
    default:
      return '2';
  }
}

class JournalStreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  JournalStreamSink() {
    // "%l %v" gives the level name and the message only; the sink writes no time stamp.
    base_sink::set_formatter_(std::make_unique<spdlog::pattern_formatter>("%l %v"));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    // A three-byte array with no NUL, so sizeof(prefix) is exactly 3.
    const char prefix[] = {'<', Priority(msg.level), '>'};
    line.append(prefix, prefix + sizeof(prefix));
    formatter_->format(msg, line);
    // One fwrite and one flush per record, under the sink's mutex.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
  // Both setters do nothing, so a logger-wide pattern or formatter cannot replace the fixed form.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // "%c" catches any trailing text. "5:12" yields 2 and is accepted; "5:12x" yields 3 and is
  // refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // Both device and inode must match; a redirected standard error fails this check.
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::shared_ptr<spdlog::sinks::sink> MakeJournalStreamSink() {
  return std::make_shared<JournalStreamSink>();
}

}  // namespace log
}  // namespace bk
