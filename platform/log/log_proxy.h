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
// BKCORE_LOG_FILE, or to stderr. A LogProxy belongs to the thread that made it
// and must not outlive its statement (it keeps references to its arguments).
// Logging never throws: a sink failure drops the record, and the first
// failure of a destination is reported once (SetWriteFailureReporter).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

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
// False, with a message in `error`, when the file cannot be opened: records
// then go to stderr alone if `toStderr`, nowhere otherwise.
bool SetDestinations(const std::string& path, bool toStderr, std::string* error);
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
  std::ostream& stream() { return *stream_; }
  template <typename T>
  std::ostream& operator<<(const T& value) {
    return *stream_ << value;
  }
  std::ostream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    return manipulator(*stream_);
  }
  std::ostream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    manipulator(*stream_);
    return *stream_;
  }

  // Collects the message in an inline array and spills to the heap only for
  // long messages, so a typical record costs no allocation here.
  class Buffer : public std::streambuf {
   public:
    Buffer() { setp(inline_, inline_ + sizeof(inline_)); }
    const char* data() const { return spilled_ ? heap_.data() : inline_; }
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
