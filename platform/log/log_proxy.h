// LogProxy: one log record, written into like a temporary std::ostream.
//
// A statement constructs a LogProxy with the record's level, module, request
// identifier, function name and source line, streams the message into it and
// lets it die at the end of the statement; the destructor hands the finished
// record to spdlog (and to a test observer, when one is set). Use the BK_LOG
// macro of platform/log/log.h rather than constructing one by hand: the macro tests
// the threshold first, so a filtered-out statement costs one atomic load.
//
// Levels 0..4 are trace, debug, info, warn, error. The threshold comes from
// BKCORE_LOG_LEVEL (default 2); records go to the rotating file named by
// BKCORE_LOG_FILE, or to stderr. A file gets every record within a second
// (a thread of the library writes out its buffer once a second) and warnings
// and errors at once; stderr gets each record at once, in the journal's own
// form when stderr is systemd's journal (journal_stream_sink.h). A LogProxy
// belongs to the thread that made it and must not outlive its statement (it
// keeps references to its arguments).
// Logging never throws: a sink failure drops the record, and the first
// failure of a destination is reported once (SetWriteFailureReporter).
// Choosing a destination that cannot be opened gives a bk::Status
// (SetDestinations).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/status/status.h"

namespace bk {
namespace log {

// A finished record, as handed to the sink and to an observer.
struct LogRecord {
  int level;
  std::string module;
  uint64_t requestId;
  std::string function;
  uint32_t line;
  std::string message;
};

// True when a record of `level` passes the threshold.
bool Enabled(int level);
// Sets the threshold (records below it are dropped); 5 silences everything.
void SetLevel(int level);
int Level();
// Sends records to `path` (rotating file) instead of stderr; empty -> stderr.
void SetFile(const std::string& path);
// Sends records to the rotating file `path` (none when empty) and, when
// `toStderr`, also to stderr; with neither, records reach only the observer.
// Io-error with the system's reason when the file cannot be opened: records
// then go to stderr alone if `toStderr`, nowhere otherwise.
Status SetDestinations(const std::string& path, bool toStderr);
// Observer called synchronously with every record that passes the threshold,
// on the writing thread. Pass nullptr to remove it. For tests and tools.
using RecordObserver = std::function<void(const LogRecord&)>;
void SetRecordObserver(RecordObserver observer);
// Flushes the sink.
void Flush();
// Called with the log file's path and the system's reason when a record
// cannot be written to it (disk full, file system gone read-only): once per
// destination set by SetFile/SetDestinations, whatever the number of records
// lost after it. Runs on the writing thread, from inside the log call (it
// must not log). Without a reporter (nullptr) the one line goes to stderr.
using WriteFailureReporter = std::function<void(const std::string& path, const std::string& cause)>;
void SetWriteFailureReporter(WriteFailureReporter reporter);

}  // namespace log
}  // namespace bk

class LogProxy {
 public:
  LogProxy(int level, const std::string& module, uint64_t requestId, const std::string& function,
           uint32_t line);
  ~LogProxy();

  LogProxy(const LogProxy&) = delete;
  LogProxy& operator=(const LogProxy&) = delete;

  // The record's stream: a statement inserts into the proxy as into a
  // std::ostream, with every inserter and manipulator of std::ostream.
  // Text and integers under default formatting are copied straight into the
  // record (the same characters the stream would write, without its
  // per-insertion set-up); anything else goes through the stream.
  std::ostream& stream() { return *stream_; }
  template <typename T>
  LogProxy& operator<<(const T& value) {
    using Plain = std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>;
    if constexpr (std::is_array_v<T> && std::is_same_v<Plain, char>) {
      if (PlainText()) {
        buffer_.Append(value, std::char_traits<char>::length(value));
        return *this;
      }
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      if (value != nullptr && PlainText()) {
        buffer_.Append(value, std::char_traits<char>::length(value));
        return *this;
      }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      if (PlainText()) {
        buffer_.Append(value.data(), value.size());
        return *this;
      }
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                         !std::is_same_v<Plain, char> && !std::is_same_v<Plain, signed char> &&
                         !std::is_same_v<Plain, unsigned char> && sizeof(T) >= sizeof(short)) {
      if (PlainNumber()) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        buffer_.Append(digits, static_cast<size_t>(end - digits));
        return *this;
      }
    }
    *stream_ << value;
    return *this;
  }
  LogProxy& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(*stream_);
    return *this;
  }
  LogProxy& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    manipulator(*stream_);
    return *this;
  }

  // Collects the message in an inline array and spills to the heap only for
  // long messages, so a typical record costs no allocation here.
  class Buffer : public std::streambuf {
   public:
    Buffer() { setp(inline_, inline_ + sizeof(inline_)); }
    const char* data() const { return spilled_ ? heap_.data() : inline_; }
    // What xsputn does, without the virtual call.
    void Append(const char* s, size_t n) {
      if (!spilled_ && static_cast<std::ptrdiff_t>(n) <= epptr() - pptr()) {
        std::memcpy(pptr(), s, n);
        pbump(static_cast<int>(n));
      } else {
        xsputn(s, static_cast<std::streamsize>(n));
      }
    }
    size_t size() const { return spilled_ ? heap_.size() : static_cast<size_t>(pptr() - pbase()); }

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void Spill();
    char inline_[256];
    std::string heap_;
    bool spilled_ = false;
  };

 private:
  // True when the stream would write a string as it stands: no field width
  // to pad to, and no failure that makes insertions do nothing.
  bool PlainText() const { return stream_->width() == 0 && stream_->rdstate() == 0; }
  // True when the stream would write an integer as std::to_chars does:
  // decimal, no sign or base shown, no width (its locale is the classic one).
  bool PlainNumber() const {
    return (stream_->flags() & (std::ios_base::basefield | std::ios_base::showpos)) ==
               std::ios_base::dec &&
           PlainText();
  }

  // Constructing a std::ostream (its locale set-up) costs more than the rest
  // of a record, so each thread keeps one and lends it to one statement at a
  // time, pointed at the statement's buffer and with default formatting. A
  // record written while the thread's stream is lent (a message piece that
  // itself logs) or after it is gone (thread exit) builds its own in `own_`.
  Buffer buffer_;
  std::ostream* stream_;
  bool lent_;
  alignas(std::ostream) unsigned char own_[sizeof(std::ostream)];
  int level_;
  const std::string& module_;
  uint64_t requestId_;
  const std::string& function_;
  uint32_t line_;
};
