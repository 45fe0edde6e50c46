#include "platform/log/log_proxy.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace bk {
namespace log {
namespace {

constexpr int kUnset = INT_MIN;
constexpr int kDefaultLevel = 2;
std::atomic<int> g_threshold{kUnset};

struct Sink {
  std::mutex mu;  // guards logger and observer replacement
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RecordObserver> observer;
  std::atomic<bool> hasObserver{false};
};

Sink& TheSink() {
  static Sink* sink = new Sink;  // never destroyed: records may come during exit
  return *sink;
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& path) {
  std::shared_ptr<spdlog::sinks::sink> s;
  if (!path.empty()) {
    try {
      s = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 16 * 1024 * 1024, 3);
    } catch (const std::exception&) {
      s.reset();  // fall back to stderr rather than lose the records
    }
  }
  if (!s) s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("bkcore", s);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%f %l %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::shared_ptr<spdlog::logger> Logger() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  if (!sink.logger) {
    const char* file = std::getenv("BKCORE_LOG_FILE");
    sink.logger = MakeLogger(file ? file : "");
    std::atexit([] { Flush(); });
  }
  return sink.logger;
}

int InitThreshold() {
  int level = kDefaultLevel;
  if (const char* env = std::getenv("BKCORE_LOG_LEVEL")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 0 && v <= 5) level = static_cast<int>(v);
  }
  int expected = kUnset;
  g_threshold.compare_exchange_strong(expected, level);
  return g_threshold.load(std::memory_order_relaxed);
}

spdlog::level::level_enum ToSpd(int level) {
  switch (level) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    default: return level < 0 ? spdlog::level::trace : spdlog::level::err;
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

void SetFile(const std::string& path) {
  auto logger = MakeLogger(path);
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.logger) sink.logger->flush();
  else std::atexit([] { Flush(); });
  sink.logger = logger;
}

void SetRecordObserver(RecordObserver observer) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.observer = observer ? std::make_shared<RecordObserver>(std::move(observer)) : nullptr;
  sink.hasObserver.store(sink.observer != nullptr, std::memory_order_release);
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
void Emit(LogRecord&& record) {
  Sink& sink = TheSink();
  if (sink.hasObserver.load(std::memory_order_acquire)) {
    std::shared_ptr<RecordObserver> observer;
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      observer = sink.observer;
    }
    if (observer) (*observer)(record);
  }
  auto logger = Logger();
  logger->log(ToSpd(record.level), "[{}] [req {}] {}:{} {}", record.module, record.requestId,
              record.function, record.line, record.message);
}
}  // namespace

}  // namespace log
}  // namespace bk

LogProxy::Buffer::int_type LogProxy::Buffer::overflow(int_type ch) {
  if (!traits_type::eq_int_type(ch, traits_type::eof())) text.push_back(traits_type::to_char_type(ch));
  return traits_type::not_eof(ch);
}

std::streamsize LogProxy::Buffer::xsputn(const char* s, std::streamsize n) {
  text.append(s, static_cast<size_t>(n));
  return n;
}

LogProxy::LogProxy(int level, const std::string& module, uint64_t requestId,
                   const std::string& function, uint32_t line)
    : std::ostream(nullptr),
      level_(level),
      module_(module),
      requestId_(requestId),
      function_(function),
      line_(line) {
  rdbuf(&buffer_);
}

LogProxy::~LogProxy() {
  try {
    // Every statement inserts the integer 0 before its text; it marks the
    // start of the message and is not part of it.
    std::string& text = buffer_.text;
    size_t start = (!text.empty() && text[0] == '0') ? 1 : 0;
    bk::log::Emit(bk::log::LogRecord{level_, module_, requestId_, function_, line_, text.substr(start)});
  } catch (...) {
    // A record that cannot be written is dropped; logging never throws.
  }
}
