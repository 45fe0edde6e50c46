// ProgressLine: the progress of a long bkctl run (rekey, history seed).
//
// On a terminal it redraws one line in place, at most ten times a second,
// fitted to the terminal's width at each redraw:
//   history [##########..........]  50% 500000/1000000  41.2k/s  0:12 left
// Piped, redirected or with --no-progress it prints plain lines instead,
// "<label> DONE/TOTAL", one per update and no escape codes, so logs and
// scripts read them as before.
//
// Update may be called from any thread (it locks); Finish ends the line.
// Writes to the stream given (stdout); write failures are left to the
// caller's final stdout check.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace bk {
namespace cli {

// The text of the live line (without "\r"), for `done` of `total` after
// `elapsedSeconds`; `barWidth` cells of bar.
std::string FormatProgress(const std::string& label, uint64_t done, uint64_t total,
                           double elapsedSeconds, int barWidth = 20);

// FormatProgress made to fit `columns` terminal columns (the cursor's last
// one stays free, so the line never wraps): the bar shrinks first, then it
// goes, then whole words from the end (a number is never cut). `columns` <= 0:
// no limit.
std::string FitProgress(const std::string& label, uint64_t done, uint64_t total,
                        double elapsedSeconds, int columns);

// Adds --no-progress (plain lines even on a terminal) to `cmd`, stored in
// `disabled`.
CLI::Option* AddNoProgressOption(CLI::App* cmd, bool* disabled);

class ProgressLine {
 public:
  // `live`: redraw in place (a terminal) rather than print plain lines.
  ProgressLine(std::string label, FILE* out, bool live);
  // Live when `out`'s descriptor is a terminal and `disabled` is false.
  static bool ShouldBeLive(FILE* out, bool disabled);

  void Update(uint64_t done, uint64_t total);
  // Ends the live line so that what follows starts on a fresh one.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  const std::string label_;
  FILE* const out_;
  const bool live_;
  const Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
  size_t lastWidth_ = 0;
};

}  // namespace cli
}  // namespace bk
