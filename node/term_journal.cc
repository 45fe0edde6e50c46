/*
 * Formats and appends decision lines to the journal file. Open checks the name and opens the
 * descriptor that the object then owns. Append builds one timestamped line in a stack buffer and
 * hands it to the file in a single write. Failed writes are counted, and only the first is logged.
 */
#include "node/term_journal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "TermJournal";

// Any value outside the three enumerators yields "?", so a line is still written.
const char* VerdictText(TermJournal::Verdict verdict) {
  switch (verdict) {
    case TermJournal::Verdict::kObeyed:
      return "obeyed";
    case TermJournal::Verdict::kRefused:
      return "refused";
    case TermJournal::Verdict::kLearned:
      return "learned";
  }
  return "?";
}
}  // namespace

StatusOr<std::unique_ptr<TermJournal>> TermJournal::Open(const std::string& path) {
  if (path.empty()) return Status::InvalidArgument("the term journal needs a file name");
  // O_APPEND makes every write land at the current end, even after the file is truncated in place;
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    return Status::IoError("cannot open the term journal " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<TermJournal>(new TermJournal(fd, path));
}

TermJournal::~TermJournal() { ::close(fd_); }

void TermJournal::Append(Verdict verdict, uint64_t term, uint64_t newest) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  ::gmtime_r(&now.tv_sec, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char line[128];
  // Milliseconds come from the nanosecond part: 123456789 ns gives 123, printed as three digits.
  int n = std::snprintf(line, sizeof line, "%s.%03ldZ %s term=%llu", when, now.tv_nsec / 1000000,
                        VerdictText(verdict), static_cast<unsigned long long>(term));
  if (verdict == Verdict::kRefused) {
    n += std::snprintf(line + n, sizeof line - n, " newest=%llu",
                       static_cast<unsigned long long>(newest));
  }
  line[n++] = '\n';
  ssize_t written;
  do {
    written = ::write(fd_, line, static_cast<size_t>(n));
  } while (written < 0 && errno == EINTR);
  // errno is saved here because the log call below could change it.
  const int err = errno;
  // fetch_add returns the old count, so only the first failure is logged; a short write counts as
  // a failure too.
  if (written != n && writeFailures_.fetch_add(1, std::memory_order_relaxed) == 0) {
    BK_LOG(3, kModule, 0) << "cannot write to the term journal " << path_ << ": "
                          << (written < 0 ? std::strerror(err) : "short write")
                          << "; commands are served without their record";
  }
}

}  // namespace bk
