/*
 * Renders a run of months as cal-style grids, three to a row, followed by a legend. RenderCalendar
 * checks the request and turns each month into an absolute index (year × 12 + month − 1), so a run
 * can cross year ends. MonthLines marks every day through SelectDay and pads every month to eight
 * lines of 28 visible columns, so the months of a row join line by line. TerminalWantsColour
 * separately tells the caller whether to ask for ANSI colour.
 */
#include "tools/bkctl/output/calendar_view.h"

#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/bkctl/output/day_selection.h"

namespace bk {
namespace cli {
namespace {

// Three columns for the day and its mark ("%2d%c"), plus one separating space.
constexpr int kCellWidth = 4;  // "12* "
constexpr int kMonthWidth = 7 * kCellWidth;
constexpr int kMonthsPerRow = 3;
constexpr int kWeekRows = 6;

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

const char kFullColour[] = "\x1b[1;97;42m";
const char kBackupColour[] = "\x1b[32m";
const char kNoneColour[] = "\x1b[2m";
const char kReset[] = "\x1b[0m";

std::string Centred(const std::string& text, int width) {
  // "November 2025" (13 characters) in 28 columns gets left = 7 spaces, then padding up to 28.
  // Text wider than `width` is cut by the resize.
  const int left = (width - static_cast<int>(text.size())) / 2;
  std::string out(static_cast<size_t>(left > 0 ? left : 0), ' ');
  out += text;
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

// One month as kWeekRows + 2 lines of kMonthWidth visible columns.
std::vector<std::string> MonthLines(const DayCondition& condition, int year, int month,
                                    bool colour) {
  using boost::gregorian::date;
  std::vector<std::string> lines;
  lines.push_back(
      Centred(std::string(kMonthNames[month - 1]) + " " + std::to_string(year), kMonthWidth));
  lines.push_back("Su  Mo  Tu  We  Th  Fr  Sa  ");
  const date first(static_cast<unsigned short>(year), static_cast<unsigned short>(month), 1);
  const int lastDay = first.end_of_month().day();
  // Boost numbers Sunday 0, so a month that starts on Wednesday (3) opens with 12 blank columns.
  int weekday = first.day_of_week().as_number();  // 0 Sunday
  std::string row(static_cast<size_t>(weekday * kCellWidth), ' ');
  for (int d = 1; d <= lastDay; ++d) {
    const DayMark mark = SelectDay(
        condition, date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                        static_cast<unsigned short>(d)));
    char cell[8];
    std::snprintf(cell, sizeof(cell), "%2d%c", d, mark.full ? '*' : mark.backup ? '+' : ' ');
    // The escapes wrap each cell but add no visible columns, so the layout is the same with
    // colour.
    if (colour) {
      row += mark.full ? kFullColour : mark.backup ? kBackupColour : kNoneColour;
      row += cell;
      row += kReset;
    } else {
      row += cell;
    }
    row += ' ';
    if (++weekday == 7) {
      lines.push_back(row);
      row.clear();
      weekday = 0;
    }
  }
  if (!row.empty()) {
    // Pads the last partial week to full width so that the month beside it lines up.
    row += std::string(static_cast<size_t>((7 - weekday) * kCellWidth), ' ');
    lines.push_back(row);
  }
  while (lines.size() < kWeekRows + 2) lines.push_back(std::string(kMonthWidth, ' '));
  return lines;
}

void TrimRight(std::string* line) {
  while (!line->empty() && line->back() == ' ') line->pop_back();
}

}  // namespace

std::string RenderCalendar(const DayCondition& condition, const CalendarRequest& request) {
  if (request.month < 1 || request.month > 12 || request.months < 1) {
    throw std::out_of_range("calendar: a month from 1 to 12 and at least one month");
  }
  // This is the index of the last month shown. For 2025-11 and 3 months it is 2025*12 + 10 + 2 =
  // 24312, which must not exceed 9999*12 + 11 = 119999.
  const long lastIndex = request.year * 12L + (request.month - 1) + (request.months - 1);
  if (request.year < 1400 || lastIndex > 9999 * 12L + 11) {
    throw std::out_of_range("calendar: months from 1400-01 to 9999-12 only");
  }
  std::string out;
  for (int first = 0; first < request.months; first += kMonthsPerRow) {
    std::vector<std::vector<std::string>> row;
    for (int i = first; i < request.months && i < first + kMonthsPerRow; ++i) {
      const long index = request.year * 12L + (request.month - 1) + i;
      // Index 24312 gives year 24312 / 12 = 2026 and month 24312 % 12 + 1 = 1.
      row.push_back(MonthLines(condition, static_cast<int>(index / 12),
                               static_cast<int>(index % 12) + 1, request.colour));
    }
    if (first > 0) out += "\n";
    std::vector<std::string> lines;
    // Every month has the same line count, so row[0] sets it for the whole row.
    for (size_t line = 0; line < row[0].size(); ++line) {
      std::string text;
      for (size_t m = 0; m < row.size(); ++m) {
        if (m > 0) text += "  ";
        text += row[m][line];
      }
      // Drops trailing padding. A line that is blank in every month becomes empty and is removed
      // below.
      TrimRight(&text);
      lines.push_back(text);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& line : lines) out += line + "\n";
  }
  out += "\n";
  if (request.colour) {
    out += std::string(kFullColour) + " * " + kReset + " full backup   " + kBackupColour + " + " +
           kReset + " backup   " + kNoneColour + "   " + kReset + " no backup\n";
  } else {
    out += " * full backup    + backup    (blank) no backup\n";
  }
  return out;
}

bool TerminalWantsColour() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  // Any NO_COLOR value, even an empty one, turns colour off.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace cli
}  // namespace bk
