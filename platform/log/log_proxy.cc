#include "platform/log/log_proxy.h"

#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log/environment_defaults.h"
#include "platform/log/journal_stream_sink.h"
#include "platform/text/decimal.h"

namespace bk {
namespace log {
namespace {

constexpr int kUnset = INT_MIN;
constexpr int kDefaultLevel = 2;
std::atomic<int> g_threshold{kUnset};

struct Sink {
  std::mutex mu;  // guards logger and observer replacement
  std::shared_ptr<spdlog::logger> logger;
  // The current logger, readable without the lock. A logger that SetFile
  // replaces is kept alive (in `retired`) since a writer may still hold it.
  std::atomic<spdlog::logger*> current{nullptr};
  std::vector<std::shared_ptr<spdlog::logger>> retired;
  std::shared_ptr<RecordObserver> observer;
  std::atomic<bool> hasObserver{false};
};

Sink& TheSink() {
  static Sink* sink = new Sink;  // never destroyed: records may come during exit
  return *sink;
}

// The reporter of write failures; apart from Sink, since a failure may be
// reported while Sink's mutex is held (a replaced logger's last flush).
struct FailureReport {
  std::mutex mu;
  std::shared_ptr<WriteFailureReporter> reporter;
};

FailureReport& TheFailureReport() {
  static FailureReport* report = new FailureReport;  // never destroyed, as Sink
  return *report;
}

// spdlog's own handler would print "[*** LOG ERROR ***]" lines to stderr, one
// per failed record; this one tells the reporter once, in words. spdlog's
// texts end with the system's reason ("Failed writing to file F: <reason>").
void ReportFailuresOnce(spdlog::logger& logger, const std::string& path) {
  auto reported = std::make_shared<std::atomic<bool>>(false);
  const std::string where = path.empty() ? "standard error" : path;
  logger.set_error_handler([reported, where](const std::string& message) {
    if (reported->exchange(true)) return;
    const size_t colon = message.rfind(": ");
    const std::string cause = colon == std::string::npos ? message : message.substr(colon + 2);
    std::shared_ptr<WriteFailureReporter> reporter;
    {
      FailureReport& report = TheFailureReport();
      std::lock_guard<std::mutex> lock(report.mu);
      reporter = report.reporter;
    }
    if (reporter) {
      (*reporter)(where, cause);
    } else {
      std::fprintf(stderr, "bkcore: cannot write the log file %s (%s); log records are lost\n",
                   where.c_str(), cause.c_str());
    }
  });
}

// The file's buffered records are written out at least once a second, so a
// process that hangs or is killed loses at most the last second of them
// (warnings and errors are written at once). One thread, started with the
// first log file and never stopped. It flushes only while holding
// `g_flushGate`, which fork() waits for, so a child never inherits the
// logger's lock held by a thread it does not have.
constexpr std::chrono::seconds kFlushInterval{1};
std::mutex g_flushGate;

void StartPeriodicFlush() {
  static std::once_flag started;
  std::call_once(started, [] {
    pthread_atfork([] { g_flushGate.lock(); }, [] { g_flushGate.unlock(); },
                   [] { g_flushGate.unlock(); });
    // The thread takes no signal: a program that waits for its signals
    // (sigwait) blocks them in its own threads, maybe after this one started.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(kFlushInterval);
          std::lock_guard<std::mutex> gate(g_flushGate);
          Flush();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the file is still written at every warning,
      // reload and exit, as spdlog does on its own.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

// Standard error as the journal reads it when it is the journal's stream.
std::shared_ptr<spdlog::sinks::sink> StderrSink() {
  if (StderrIsJournal()) return MakeJournalStreamSink();
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

// `path`: the file among `sinks`, empty when there is none.
std::shared_ptr<spdlog::logger> MakeLogger(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks,
                                           const std::string& path) {
  auto logger = std::make_shared<spdlog::logger>("bkcore", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%f %l %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  ReportFailuresOnce(*logger, path);
  if (!path.empty()) StartPeriodicFlush();
  return logger;
}

// The rotating file `path`, or null with the cause in `cause` (may be null).
std::shared_ptr<spdlog::sinks::sink> FileSink(const std::string& path, bk::Status* cause) {
  try {
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 16 * 1024 * 1024, 3);
  } catch (const std::exception& e) {
    if (cause) *cause = bk::Status::IoError(e.what());
    return nullptr;
  }
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& path) {
  std::shared_ptr<spdlog::sinks::sink> s;
  if (!path.empty()) s = FileSink(path, nullptr);  // stderr rather than lose the records
  const std::string file = s ? path : std::string();
  if (!s) s = StderrSink();
  return MakeLogger(std::vector<std::shared_ptr<spdlog::sinks::sink>>{s}, file);
}

spdlog::logger* Logger() {
  Sink& sink = TheSink();
  if (spdlog::logger* l = sink.current.load(std::memory_order_acquire)) return l;
  std::lock_guard<std::mutex> lock(sink.mu);
  if (!sink.logger) {
    sink.logger = MakeLogger(bk::EnvironmentLogFile());
    sink.current.store(sink.logger.get(), std::memory_order_release);
    std::atexit([] { Flush(); });
  }
  return sink.logger.get();
}

int InitThreshold() {
  int level = kDefaultLevel;
  if (const std::string env = bk::EnvironmentLogLevel(); !env.empty()) {
    uint64_t v = 0;
    if (bk::ParseDecimal(env, 0, 5, &v)) level = static_cast<int>(v);
  }
  int expected = kUnset;
  g_threshold.compare_exchange_strong(expected, level);
  return g_threshold.load(std::memory_order_relaxed);
}

spdlog::level::level_enum ToSpd(int level) {
  switch (level) {
    case 0:
      return spdlog::level::trace;
    case 1:
      return spdlog::level::debug;
    case 2:
      return spdlog::level::info;
    case 3:
      return spdlog::level::warn;
    default:
      return level < 0 ? spdlog::level::trace : spdlog::level::err;
  }
}

}  // namespace

bool Enabled(int level) {
  int t = g_threshold.load(std::memory_order_relaxed);
  if (t == kUnset) t = InitThreshold();
  return level >= t;
}

void SetLevel(int level) { g_threshold.store(level, std::memory_order_relaxed); }

int Level() {
  int t = g_threshold.load(std::memory_order_relaxed);
  return t == kUnset ? InitThreshold() : t;
}

namespace {
// Makes `logger` the current one; the one it replaces stays alive.
void Install(std::shared_ptr<spdlog::logger> logger) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.logger) {
    sink.logger->flush();
    sink.retired.push_back(sink.logger);
  } else {
    std::atexit([] { Flush(); });
  }
  sink.logger = logger;
  sink.current.store(logger.get(), std::memory_order_release);
}
}  // namespace

void SetFile(const std::string& path) { Install(MakeLogger(path)); }

Status SetDestinations(const std::string& path, bool toStderr) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  Status opened;
  if (!path.empty()) {
    if (auto file = FileSink(path, &opened)) sinks.push_back(file);
  }
  if (toStderr) sinks.push_back(StderrSink());
  Install(MakeLogger(std::move(sinks), opened.ok() ? path : std::string()));
  return opened;
}

void SetRecordObserver(RecordObserver observer) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.observer = observer ? std::make_shared<RecordObserver>(std::move(observer)) : nullptr;
  sink.hasObserver.store(sink.observer != nullptr, std::memory_order_release);
}

void SetWriteFailureReporter(WriteFailureReporter reporter) {
  FailureReport& report = TheFailureReport();
  std::lock_guard<std::mutex> lock(report.mu);
  report.reporter =
      reporter ? std::make_shared<WriteFailureReporter>(std::move(reporter)) : nullptr;
}

void Flush() {
  Sink& sink = TheSink();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    logger = sink.logger;
  }
  if (logger) logger->flush();
}

namespace {
void Emit(int level, const std::string& module, uint64_t requestId, const std::string& function,
          uint32_t line, fmt::string_view message) {
  Sink& sink = TheSink();
  if (sink.hasObserver.load(std::memory_order_acquire)) {
    std::shared_ptr<RecordObserver> observer;
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      observer = sink.observer;
    }
    if (observer)
      (*observer)(LogRecord{level, module, requestId, function, line,
                            std::string(message.data(), message.size())});
  }
  Logger()->log(ToSpd(level), "[{}] [req {}] {}:{} {}", module, requestId, function, line, message);
}
}  // namespace

}  // namespace log
}  // namespace bk

void LogProxy::Buffer::Spill() {
  if (spilled_) return;
  heap_.assign(pbase(), static_cast<size_t>(pptr() - pbase()));
  spilled_ = true;
  setp(nullptr, nullptr);  // every further write goes through overflow/xsputn
}

LogProxy::Buffer::int_type LogProxy::Buffer::overflow(int_type ch) {
  Spill();
  if (!traits_type::eq_int_type(ch, traits_type::eof()))
    heap_.push_back(traits_type::to_char_type(ch));
  return traits_type::not_eof(ch);
}

std::streamsize LogProxy::Buffer::xsputn(const char* s, std::streamsize n) {
  if (!spilled_ && n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  Spill();
  heap_.append(s, static_cast<size_t>(n));
  return n;
}

namespace {

// The stream each thread lends to its log statements. `gone` is trivially
// destructible, so it can still be read after the stream has been destroyed
// at thread exit.
struct ThreadStream {
  // Records read the same whatever the program's global locale: numbers
  // without grouping (as LogProxy's own integer path writes them).
  ThreadStream() { stream.imbue(std::locale::classic()); }
  std::ostream stream{nullptr};
  bool lent = false;
  ~ThreadStream();
};
thread_local bool t_streamGone = false;
thread_local ThreadStream t_stream;
ThreadStream::~ThreadStream() { t_streamGone = true; }

// Default formatting of a fresh std::ostream, put back for every record.
const std::ios_base::fmtflags kDefaultFlags = std::ios_base::skipws | std::ios_base::dec;

}  // namespace

LogProxy::LogProxy(int level, const std::string& module, uint64_t requestId,
                   const std::string& function, uint32_t line)
    : level_(level), module_(module), requestId_(requestId), function_(function), line_(line) {
  ThreadStream* thread = t_streamGone ? nullptr : &t_stream;
  lent_ = thread != nullptr && !thread->lent;
  if (lent_) {
    thread->lent = true;
    stream_ = &thread->stream;
    stream_->rdbuf(&buffer_);  // also clears the state the last record left
    stream_->flags(kDefaultFlags);
    stream_->precision(6);
    stream_->width(0);
    stream_->fill(' ');
  } else {
    stream_ = new (own_) std::ostream(&buffer_);
    stream_->imbue(std::locale::classic());
  }
}

LogProxy::~LogProxy() {
  try {
    // Every statement inserts the integer 0 before its text; it marks the
    // start of the message and is not part of it.
    const char* text = buffer_.data();
    size_t size = buffer_.size();
    size_t start = (size > 0 && text[0] == '0') ? 1 : 0;
    bk::log::Emit(level_, module_, requestId_, function_, line_,
                  fmt::string_view(text + start, size - start));
  } catch (...) {
    // A record that cannot be written is dropped; logging never throws.
  }
  if (lent_) {
    stream_->rdbuf(nullptr);
    t_stream.lent = false;
  } else {
    stream_->~basic_ostream();
  }
}
