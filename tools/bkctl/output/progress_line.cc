/*
 * Shows progress as one line rewritten in place on a terminal, or as plain "label done/total"
 * lines elsewhere. FormatProgress builds the bar, percentage, counts, rate and time left.
 * FitProgress fits that to the terminal width by narrowing the bar, then dropping it and trailing
 * words. ProgressLine calls FitProgress under a mutex, throttles redraws and blanks what a longer
 * previous line left; Finish ends a drawn line.
 */
#include "tools/bkctl/output/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace bk {
namespace cli {
namespace {

std::string Rate(double perSecond) {
  char text[32];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof(text), "%.1fM/s", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof(text), "%.1fk/s", perSecond / 1e3);
  } else {
    std::snprintf(text, sizeof(text), "%.0f/s", perSecond);
  }
  return text;
}

std::string Duration(double seconds) {
  // Rounds to whole seconds: 59.6 gives "1:00" and 3725 gives "1:02:05".
  const uint64_t s = static_cast<uint64_t>(std::llround(seconds));
  char text[32];
  if (s >= 3600) {
    std::snprintf(
        text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

}  // namespace

std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total,
                           double elapsedSeconds, int barWidth) {
  // A total of 0 counts as complete (full bar, 100%). A done count beyond the total fills the bar
  // but still prints the raw counts.
  const double fraction =
      total == 0 ? 1.0
                 : static_cast<double>(done > total ? total : done) / static_cast<double>(total);
  // For 30 of 120 with a 20-wide bar, the fraction is 0.25, giving 5 '#' and " 25%".
  const int filled = static_cast<int>(fraction * barWidth);
  char percent[8];
  std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
  std::string line = label + " [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(barWidth - filled), '.') + "] " + percent +
                     " " + std::to_string(done) + "/" + std::to_string(total);
  // The rate needs elapsed time and the time left needs a nonzero rate, so both need some
  // progress.
  if (elapsedSeconds > 0 && done > 0) {
    const double rate = static_cast<double>(done) / elapsedSeconds;
    line += "  " + Rate(rate);
    if (done < total) line += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
  }
  if (done >= total) line += "  done in " + Duration(elapsedSeconds);
  return line;
}

std::string FitProgress(const std::string& label, uint64_t done, uint64_t total,
                        double elapsedSeconds, int columns) {
  constexpr int kBar = 20;
  std::string line = FormatProgress(label, done, total, elapsedSeconds, kBar);
  if (columns <= 0) return line;
  // One column is kept free, so the line never fills the terminal's last column.
  const size_t room = static_cast<size_t>(columns - 1);
  if (line.size() <= room) return line;
  const size_t excess = line.size() - room;
  // A 90-character line in 80 columns has room 79 and excess 11, so it is rebuilt with a 9-wide
  // bar.
  if (excess < static_cast<size_t>(kBar)) {
    return FormatProgress(label, done, total, elapsedSeconds, kBar - static_cast<int>(excess));
  }
  // No room for a bar: it goes, then whole words from the end, so that a
  // number is never cut (a cut "30000/3000" would read as another total).
  line = FormatProgress(label, done, total, elapsedSeconds, 0);
  line.erase(label.size(), 3);  // " []"
  if (line.size() > room) {
    // Cuts at the last space at or before `room`, or hard at `room` when there is none.
    const size_t space = line.rfind(' ', room);
    line.resize(space == std::string::npos ? room : space);
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  return line;
}

namespace {
// The terminal's width in columns, or 0 when unknown.
int TerminalColumns(FILE* out) {
  struct winsize size {};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}
}  // namespace

ProgressLine::ProgressLine(std::string label, FILE* out, bool live)
    : label_(std::move(label)), out_(out), live_(live), start_(Clock::now()) {}

bool ProgressLine::ShouldBeLive(FILE* out, bool disabled) {
  return !disabled && ::isatty(::fileno(out)) == 1;
}

void ProgressLine::Update(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!live_) {
    // Without a terminal, each update is its own line, with no throttling.
    std::fprintf(out_, "%s %llu/%llu\n", label_.c_str(), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
    std::fflush(out_);
    return;
  }
  const Clock::time_point now = Clock::now();
  // Redraws at most every 100 ms, except for the first draw and any update reaching the total, so
  // the final count is shown.
  if (drawn_ && done < total && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = FitProgress(label_, done, total, elapsed, TerminalColumns(out_));
  // Blank out what a longer previous line left behind (the terminal may
  // have become narrower: never past the new line's room).
  const size_t width = line.size();
  const int columns = TerminalColumns(out_);
  // lastWidth_ is the previous line's unpadded width, so padding covers only text that line drew.
  size_t blank = lastWidth_;
  if (columns > 0) blank = std::min(blank, static_cast<size_t>(columns - 1));
  if (width < blank) line += std::string(blank - width, ' ');
  lastWidth_ = width;
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ends only a drawn line. Resetting drawn_ means a second Finish adds no extra newline.
  if (live_ && drawn_) std::fprintf(out_, "\n");
  std::fflush(out_);
  drawn_ = false;
}

CLI::Option* AddNoProgressOption(CLI::App* cmd, bool* disabled) {
  return cmd->add_flag("--no-progress", *disabled, "plain progress lines even on a terminal");
}

}  // namespace cli
}  // namespace bk
