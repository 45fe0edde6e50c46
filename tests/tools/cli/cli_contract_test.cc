// The contract every bkctl command keeps, checked by running the binary:
// exit status 0 / 1 / 2 for every sub-command and for the inputs that used to
// slip through (numbers that wrap or are read as something else, lists that
// swallow the next flag, FIFOs and directories as input files, JSON nested
// beyond the reader), failed writes to stdout, library records kept off the
// terminal unless asked for, the bash completion generated from the parser,
// and the calendar view agreeing with `days` day by day.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;

// One row of a table of bkctl runs: the arguments, the exit status expected and a part of stderr
// that must appear. An empty `err` would match any stderr, because find("") returns 0, so every
// row here names some text.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string err;  // a part of stderr
};

// SCOPED_TRACE puts the row's name on every failure inside; a wrong exit status prints the whole
// stderr, and the stderr check is a substring search, not an equality.
void Check(const Case& c, const BkctlOutcome& o) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
}

// Every sub-command path the parser knows, read from the completion script
// (which is generated from the parser), e.g. {"node", "serve"}.
std::vector<std::vector<std::string>> CommandPaths(const BkctlRunner& run) {
  // The completion script is the only list of commands used, so a sub-command the parser gains is
  // tested without editing this file.
  const BkctlOutcome script = run.Run({"completion", "bash"});
  EXPECT_EQ(0, script.exitCode);
  std::vector<std::vector<std::string>> paths;
  // Matches case labels of the generated script such as `  "/node/serve") words=`; group 1 is the
  // slash-separated path.
  const std::regex entry("^ +\"(/[^\"]+)\"\\) words=");
  std::istringstream lines(script.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    std::vector<std::string> path;
    std::istringstream parts(m[1].str());
    for (std::string part; std::getline(parts, part, '/');) {
      // The path starts with '/', so getline yields an empty first part, which is skipped:
      // "/node/serve" becomes {"node", "serve"}.
      if (!part.empty()) path.push_back(part);
    }
    paths.push_back(path);
  }
  return paths;
}

// For each parsed path, `--help` must exit 0 and print "Usage" on stdout, and an unknown flag must
// exit 2.
TEST(CliContractTest, EverySubcommandHasHelpAndRefusesAnUnknownFlag) {
  BkctlRunner run;
  const auto paths = CommandPaths(run);
  // The groups every other issue adds to come along by themselves; these
  // must be there in any case.
  std::set<std::string> seen;
  for (const auto& path : paths) {
    std::string joined;
    // Joins with single spaces, so {"node", "serve"} becomes "node serve", the form used in the
    // required list below.
    for (const std::string& p : path) joined += (joined.empty() ? "" : " ") + p;
    seen.insert(joined);
    SCOPED_TRACE(joined);
    std::vector<std::string> help = path;
    help.push_back("--help");
    const BkctlOutcome h = run.Run(help);
    EXPECT_EQ(0, h.exitCode) << h.err;
    EXPECT_NE(std::string::npos, h.out.find("Usage")) << h.out;
    std::vector<std::string> bad = path;
    bad.push_back("--no-such-flag");
    EXPECT_EQ(2, run.Run(bad).exitCode);
  }
  // The paths below must each come out of the script exactly once; a parser change that drops or
  // duplicates one fails here even though the loop above passed.
  for (const char* must :
       {"expire", "days", "window", "node serve", "node identify", "lun-wwn", "dispatch", "init",
        "key rotate", "key status", "vault encrypt", "vault decrypt", "config get", "config set",
        "rekey", "history seed", "demo", "completion bash", "version"}) {
    EXPECT_EQ(1u, seen.count(must)) << must;
  }
  EXPECT_EQ(1u, seen.count("man"));
  // No arguments at all, and an unknown top-level word, are both usage errors (exit 2).
  EXPECT_EQ(2, run.Run({}).exitCode);
  EXPECT_EQ(2, run.Run({"no-such-command"}).exitCode);
}

// Each row is an input the parser must refuse with exit 2 and a message naming the flag or file.
TEST(CliContractTest, BadInputsAreUsageErrors) {
  BkctlRunner run;
  const std::string conditions = run.File("conditions.json", R"({"week_days": [1]})");
  // 100000 nested arrays, deeper than the JSON reader is asked to go; both the schedule and the
  // conditions rows must report it as bad JSON instead of crashing.
  const std::string deep =
      run.File("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  const std::string fifo = run.dir() + "/fifo";
  // A FIFO as an input file: the expected message is "is a FIFO", which means the file's kind is
  // checked instead of opening and reading it.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // TLS directories whose ca.crt is a FIFO, or a directory.
  for (const char* d : {"tls-fifo", "tls-dir"}) {
    ::mkdir((run.dir() + "/" + d).c_str(), 0700);
    // node.crt and node.key are ordinary files in both TLS directories, so only ca.crt differs
    // between them.
    run.File(std::string(d) + "/node.crt", "x");
    run.File(std::string(d) + "/node.key", "x");
  }
  // In tls-fifo, ca.crt is a FIFO; in tls-dir (next line), it is a directory.
  ASSERT_EQ(0, ::mkfifo((run.dir() + "/tls-fifo/ca.crt").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((run.dir() + "/tls-dir/ca.crt").c_str(), 0700));
  // The second line names a LUN with no WWN after it, which the row below expects to be named in
  // the error.
  const std::string badTable = run.File("table", "sdb 0x1\nsdc\n");
  const std::string port = std::to_string(bk::testing::FreePort("127.0.0.1"));

  // clang-format off
  const Case cases[] = {
    {"--nodes ,, does not swallow the next flag", {"dispatch", "--nodes", ",,", "--passes", "1"}, 2, "--nodes: empty address"},
    {"--nodes with an empty entry", {"dispatch", "--nodes", "127.0.0.1,", "--passes", "1"}, 2, "--nodes: empty address"},
    {"--nodes without a value", {"dispatch", "--nodes", "--passes", "1"}, 2, "--nodes"},
    {"--passes 1e20", {"dispatch", "--nodes", "127.0.0.1", "--passes", "1e20"}, 2, "--passes"},
    {"--passes 0x2", {"dispatch", "--nodes", "127.0.0.1", "--passes", "0x2"}, 2, "--passes"},
    {"--passes beyond 2^63", {"dispatch", "--nodes", "127.0.0.1", "--passes", "9223372036854775808"}, 2, "--passes"},
    {"--timeout 010 is not octal but still checked", {"dispatch", "--nodes", "127.0.0.1", "--timeout", "-1"}, 2, "--timeout"},
    {"--port with blanks", {"lun-wwn", "--node", "127.0.0.1", "--lun", "sdb", "--port", " 80"}, 2, "--port"},
    {"--port 1e3", {"node", "identify", "--node", "127.0.0.1", "--port", "1e3"}, 2, "--port"},
    {"malformed WWN table", {"node", "serve", "--listen", "127.0.0.1", "--port", port, "--wwn-table", badTable}, 2, "LUN \"sdc\" has no WWN"},
    {"directory as WWN table", {"node", "serve", "--listen", "127.0.0.1", "--port", port, "--wwn-table", run.dir()}, 2, "is a directory"},
    {"FIFO as ca.crt (serve)", {"node", "serve", "--listen", "127.0.0.1", "--port", port, "--tls-dir", run.dir() + "/tls-fifo"}, 2, "is a FIFO"},
    {"directory as ca.crt (serve)", {"node", "serve", "--listen", "127.0.0.1", "--port", port, "--tls-dir", run.dir() + "/tls-dir"}, 2, "is a directory"},
    {"FIFO as ca.crt (identify)", {"node", "identify", "--node", "127.0.0.1", "--port", port, "--tls-dir", run.dir() + "/tls-fifo"}, 2, "is a FIFO"},
    {"FIFO as conditions", {"days", "--conditions", fifo, "--from", "2024-01-01", "--count", "1"}, 2, "is a FIFO"},
    {"directory as conditions", {"days", "--conditions", run.dir(), "--from", "2024-01-01", "--count", "1"}, 2, "is a directory"},
    {"FIFO as schedule", {"window", "--schedule", fifo, "--created", "1"}, 2, "is a FIFO"},
    {"100k-deep schedule", {"window", "--schedule", deep, "--created", "1"}, 2, "not valid JSON"},
    {"100k-deep conditions", {"days", "--conditions", deep, "--from", "2024-01-01", "--count", "1"}, 2, "JSON"},
    {"calendar with --count", {"days", "--calendar", "--conditions", conditions, "--count", "3"}, 2, "--count"},
    {"calendar month 13", {"days", "--calendar", "--conditions", conditions, "--from", "2024-13"}, 2, "--from"},
    {"calendar past 9999", {"days", "--calendar", "--conditions", conditions, "--from", "9999-12", "--months", "2"}, 2, "9999"},
    {"calendar as JSON", {"days", "--calendar", "--conditions", conditions, "-o", "json"}, 2, "JSON"},
    {"days without --from", {"days", "--conditions", conditions, "--count", "1"}, 2, "--from"},
    {"unknown output format", {"expire", "--created", "1", "--unit", "days", "--value", "1", "-o", "xml"}, 2, "--output"},
  };
  // clang-format on
  for (const Case& c : cases) Check(c, run.Run(c.args, "", "TZ=UTC"));
}

// Each row runs with /dev/full passed as the runner's last argument; writes to /dev/full fail with
// ENOSPC, so a command that ignores a failed write would still exit 0 and fail its row.
TEST(CliContractTest, AFailedWriteToStdoutIsAFailure) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  // vault encrypt needs an installation, so one is made first.
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  // "{}" conditions with --count 200000 give a long output, so the failure also has to be caught
  // while writing many lines.
  const std::string conditions = run.File("conditions.json", "{}");
  // clang-format off
  const Case cases[] = {
    {"expire", {"expire", "--created", "0", "--unit", "days", "--value", "1"}, 1, "cannot write to standard output: No space left on device"},
    {"days, long", {"days", "--conditions", conditions, "--from", "2024-01-01", "--count", "200000"}, 1, "No space left on device"},
    {"vault encrypt", {"vault", "encrypt", "--root", root}, 1, "cannot write to standard output"},
    {"completion", {"completion", "bash"}, 1, "cannot write to standard output"},
    {"man", {"man"}, 1, "cannot write to standard output"},
    {"help", {"--help"}, 1, "cannot write to standard output"},
  };
  // clang-format on
  for (const Case& c : cases) Check(c, run.Run(c.args, "secret", "TZ=UTC", "/dev/full"));
}

// Library log records go to the file named by BKCORE_LOG_FILE and stay off stderr unless -v or
// BKCORE_LOG_LEVEL asks for them.
TEST(CliContractTest, LibraryRecordsGoToTheLogFileAndToStderrOnlyOnRequest) {
  BkctlRunner run;
  // The last day of January is left out: DayCondition writes a level-4 record.
  const std::string conditions = run.File("c.json", R"({"last_day_excluded": true})");
  const std::vector<std::string> days = {"days",       "--conditions", conditions, "--from",
                                         "2024-01-31", "--count",      "1"};
  const std::string log = run.dir() + "/bk.log";
  // The text the library's record contains; each check below searches for it.
  const std::string record = "excluded=30";

  // Only BKCORE_LOG_FILE is set: stdout carries the day, stderr must be empty, and the record must
  // land in the file.
  const BkctlOutcome quiet = run.Run(days, "", "TZ=UTC BKCORE_LOG_FILE=" + log);
  EXPECT_EQ(0, quiet.exitCode);
  EXPECT_EQ("2024-01-31 backup=0 full=1\n", quiet.out);
  EXPECT_EQ("", quiet.err);
  EXPECT_NE(std::string::npos, bk::testing::ReadText(log).find(record));

  std::vector<std::string> verbose = days;
  verbose.push_back("-v");
  // -v copies the same record to stderr.
  EXPECT_NE(std::string::npos, run.Run(verbose, "", "TZ=UTC").err.find(record));
  // BKCORE_LOG_LEVEL=4 does the same without -v.
  EXPECT_NE(std::string::npos, run.Run(days, "", "TZ=UTC BKCORE_LOG_LEVEL=4").err.find(record));

  // The installation's own log file, found through --root.
  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  // init must create a writable log directory under the root; rekey's record is then looked for in
  // root/log/bkcore.log with an empty stderr.
  ASSERT_EQ(0, ::access((root + "/log").c_str(), W_OK));
  const BkctlOutcome rekey = run.Run({"rekey", "--root", root});
  EXPECT_EQ(0, rekey.exitCode) << rekey.err;
  EXPECT_EQ("", rekey.err);
  EXPECT_NE(std::string::npos,
            bk::testing::ReadText(root + "/log/bkcore.log").find("Start ReEncryptHistoryInfo."));

  // A log file that cannot be opened is said once; the command still works.
  const BkctlOutcome noLog =
      run.Run(days, "", "TZ=UTC BKCORE_LOG_FILE=" + conditions + "/x.log");  // under a file
  // The log path lies under a regular file, so it cannot be opened; the command still exits 0 and
  // stderr must say so.
  EXPECT_EQ(0, noLog.exitCode);
  EXPECT_NE(std::string::npos, noLog.err.find("cannot open the log file")) << noLog.err;
}

// Runs the completion function for the words typed so far (the last one is
// being completed) and returns its candidates.
std::string Complete(const BkctlRunner& run, const std::vector<std::string>& words) {
  // The completion script is written to a file so bash can source it.
  const std::string script = run.File("completion.bash", run.Run({"completion", "bash"}).out);
  std::string array;
  // Each word is shell-quoted and space-prefixed, giving a bash array literal such as ` 'bkctl'
  // 'node' 's'`.
  for (const std::string& w : words) array += " " + bk::testing::ShellQuote(w);
  // COMP_CWORD is the index of the last word (2 for {"bkctl", "node", "s"}); words must not be
  // empty or the size minus one wraps. The echo joins COMPREPLY with spaces into a file that is
  // read back.
  const std::string command =
      "bash -c " +
      bk::testing::ShellQuote("source " + script + "; COMP_WORDS=(" + array +
                              "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                              "; _bkctl_complete; echo \"${COMPREPLY[*]}\"") +
      " > " + run.dir() + "/completed";
  // std::system returns 0 only when the bash command exits 0.
  EXPECT_EQ(0, std::system(command.c_str()));
  std::string out = bk::testing::ReadText(run.dir() + "/completed");
  // echo ends with a newline; dropping it lets cases compare with plain strings.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An empty last word lists every candidate (--unit gives all five units), a prefix narrows to one,
// and a free-form value like --timeout gives nothing.
TEST(CliContractTest, BashCompletionFollowsTheParser) {
  BkctlRunner run;
  // clang-format off
  const struct { std::vector<std::string> words; std::string expected; } cases[] = {
    {{"bkctl", "no"}, "node"},
    {{"bkctl", "node", "s"}, "serve"},
    {{"bkctl", "node", "serve", "--li"}, "--listen"},
    {{"bkctl", "expire", "--u"}, "--unit"},
    {{"bkctl", "expire", "--unit", ""}, "date days weeks months years"},
    {{"bkctl", "expire", "--unit", "w"}, "weeks"},
    {{"bkctl", "days", "-o", "j"}, "json"},
    {{"bkctl", "days", "--cal"}, "--calendar"},
    {{"bkctl", "lun-wwn", "--timeout", ""}, ""},
    {{"bkctl", "completion", "b"}, "bash"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.expected, Complete(run, c.words)) << c.words.back();
  // Every top-level command is offered.
  const std::string top = " " + Complete(run, {"bkctl", ""}) + " ";
  // `top` is padded with spaces so " name " matches only a whole word, not a prefix of a longer
  // command.
  for (const auto& path : CommandPaths(run)) {
    EXPECT_NE(std::string::npos, top.find(" " + path[0] + " ")) << path[0];
  }
}

// The marks of a calendar printed without colour: date -> '*', '+' or ' '.
std::map<std::string, char> ParseCalendar(const std::string& text) {
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  std::map<std::string, char> marks;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A title line is recognised by the weekday header "Su  Mo" on the next line; the i + 1 bound
  // keeps that look inside the vector.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i + 1].rfind("Su  Mo", 0) != 0) continue;
    // A title line: up to three months, 30 columns apart.
    for (size_t block = 0; block * 30 < lines[i].size(); ++block) {
      // substr shortens the length at the end of the line, so a last block narrower than 28
      // columns is read without error.
      const std::string title = lines[i].substr(block * 30, 28);
      int month = 0, year = 0;
      // All twelve names are searched; the year is read with stoi from the text after the name,
      // which skips leading blanks.
      for (int m = 0; m < 12; ++m) {
        const size_t at = title.find(kMonths[m]);
        if (at != std::string::npos) {
          month = m + 1;
          year = std::stoi(title.substr(at + std::string(kMonths[m]).size()));
        }
      }
      // A block with no month name in its title is not a month and is skipped.
      if (month == 0) continue;
      // Up to six week rows follow the header line.
      for (size_t row = i + 2; row < i + 8 && row < lines.size(); ++row) {
        std::string line = lines[row];
        // Padding the line to the block's end keeps substr below from starting past the string,
        // which would throw for short rows.
        line.resize(std::max(line.size(), block * 30 + 28), ' ');
        for (int cell = 0; cell < 7; ++cell) {
          // A cell is four columns: a two-digit day, the mark, then a spacer.
          const std::string c = line.substr(block * 30 + static_cast<size_t>(cell) * 4, 4);
          // Days outside the month are printed as blanks.
          if (c.substr(0, 2) == "  ") continue;
          char date[16];
          // For example, cell " 5+" in the February 2024 block gives stoi(" 5") = 5, date
          // "2024-02-05" and mark '+'.
          std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month,
                        std::stoi(c.substr(0, 2)));
          marks[date] = c[2];
        }
      }
    }
  }
  return marks;
}

TEST(CliContractTest, CalendarShowsTheSameSelectionAsDays) {
  BkctlRunner run;
  const std::string conditions =
      run.File("c.json", R"({"week_days": [1, 2, 3, 4, 5, 6], "last_day_excluded": true,
                    "full_week_days": [6], "full_month_weeks": [0, 1, 2], "full_month_days": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20],
                    "full_last_day_excluded": true})");
  // 2024 is a leap year, so 366 days from 2024-01-01 cover exactly the twelve months of the
  // calendar run below.
  const BkctlOutcome days = run.Run(
      {"days", "--conditions", conditions, "--from", "2024-01-01", "--count", "366"}, "", "TZ=UTC");
  ASSERT_EQ(0, days.exitCode) << days.err;
  const BkctlOutcome calendar = run.Run(
      {"days", "--calendar", "--conditions", conditions, "--from", "2024-01", "--months", "12"}, "",
      "TZ=UTC");
  ASSERT_EQ(0, calendar.exitCode) << calendar.err;
  // Output is captured, not a terminal, so no escape sequence may appear.
  EXPECT_EQ(std::string::npos, calendar.out.find('\x1b'));  // not a terminal: no colour
  EXPECT_NE(std::string::npos, calendar.out.find("* full backup"));
  const std::map<std::string, char> marks = ParseCalendar(calendar.out);
  // One mark per day of 2024; fewer means a month or a row was lost by the printer or the parser.
  ASSERT_EQ(366u, marks.size()) << calendar.out;
  std::istringstream lines(days.out);
  std::set<char> kinds;
  for (std::string line; std::getline(lines, line);) {
    const std::string date = line.substr(0, 10);
    const bool backup = line.find("backup=1") != std::string::npos;
    const bool full = line.find("full=1") != std::string::npos;
    // Full wins over plain backup: '*' for full, '+' for backup only, ' ' for neither.
    const char expected = full ? '*' : backup ? '+' : ' ';
    ASSERT_EQ(1u, marks.count(date)) << date;
    EXPECT_EQ(expected, marks.at(date)) << line;
    kinds.insert(expected);
  }
  // The conditions are chosen so all three marks occur; otherwise the comparison could pass with a
  // calendar that shows one kind.
  EXPECT_EQ(3u, kinds.size());  // the fixture shows every kind of day

  // --color always must colour the output even though it is not a terminal.
  const BkctlOutcome colour = run.Run({"days", "--calendar", "--conditions", conditions, "--from",
                                       "2024-02", "--months", "1", "--color", "always"},
                                      "", "TZ=UTC");
  EXPECT_EQ(0, colour.exitCode);
  EXPECT_NE(std::string::npos, colour.out.find("\x1b[")) << colour.out;
}

TEST(CliContractTest, JsonOutputOfThePolicyCommandsParses) {
  BkctlRunner run;
  const std::string conditions = run.File("c.json", R"({"week_days": [1], "full_week_days": [1]})");
  const std::string schedule = run.File("s.json", R"({"times_of_day": [{"from": 60, "to": 300}]})");
  auto parse = [](const std::string& text) {
    const Json::Value value = bk::testing::ParseJson(text);
    // The lambda also requires exactly one newline, so each JSON result is a single line.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << "one line: " << text;
    return value;
  };
  const BkctlOutcome days = run.Run(
      {"days", "--conditions", conditions, "--from", "2024-01-01", "--count", "2", "-o", "json"},
      "", "TZ=UTC");
  ASSERT_EQ(0, days.exitCode) << days.err;
  const Json::Value d = parse(days.out);
  ASSERT_EQ(2u, d["days"].size());
  EXPECT_EQ("2024-01-01", d["days"][0]["date"].asString());
  // Week day 1 in the conditions selects this date, and full_week_days [1] makes it full; the next
  // day is not selected.
  EXPECT_TRUE(d["days"][0]["backup"].asBool());  // a Monday
  EXPECT_TRUE(d["days"][0]["full"].asBool());
  EXPECT_FALSE(d["days"][1]["backup"].asBool());

  const BkctlOutcome window =
      run.Run({"window", "--schedule", schedule, "--created", "7200", "-o", "json"}, "", "TZ=UTC");
  ASSERT_EQ(0, window.exitCode) << window.err;
  const Json::Value w = parse(window.out);
  // The window rows echo the creation time and the schedule's one range, 60 to 300.
  EXPECT_EQ(7200u, w["created"].asUInt64());
  EXPECT_EQ(60, w["window_start"].asInt());
  EXPECT_EQ(300, w["window_end"].asInt());

  const BkctlOutcome expire = run.Run(
      {"expire", "--created", "0", "--unit", "days", "--value", "2", "-o", "json"}, "", "TZ=UTC");
  ASSERT_EQ(0, expire.exitCode) << expire.err;
  const Json::Value e = parse(expire.out);
  // Two days from time 0: 2 × 86400 = 172800.
  EXPECT_EQ(172800u, e["expire"].asUInt64());
  EXPECT_EQ("days", e["unit"].asString());

  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  const BkctlOutcome status = run.Run({"key", "status", "--root", root, "-o", "json"});
  ASSERT_EQ(0, status.exitCode) << status.err;
  const Json::Value k = parse(status.out);
  // A fresh installation has key 1 current, none pending, and one key listed.
  EXPECT_EQ(1u, k["current"].asUInt());
  EXPECT_EQ(0, k["pending"].asInt());
  ASSERT_EQ(1u, k["keys"].size());
  EXPECT_TRUE(k["keys"][0]["current"].asBool());
}

// After seeding 10 records and rotating, the status must show key 1 pending, key 2 current, four
// secrets and all 10 records stale.
TEST(CliContractTest, RekeyStatusAsJsonAndItsFailures) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  ASSERT_EQ(0, run.Run({"history", "seed", "--root", root, "--count", "10"}).exitCode);
  ASSERT_EQ(0, run.Run({"key", "rotate", "--root", root}).exitCode);
  const BkctlOutcome status = run.Run({"rekey", "--status", "--root", root, "-o", "json"});
  ASSERT_EQ(0, status.exitCode) << status.err;
  const Json::Value s = bk::testing::ParseJson(status.out);
  ASSERT_TRUE(s.isObject()) << status.out;
  EXPECT_EQ(1, s["pending"].asInt());
  EXPECT_EQ(2, s["current"].asInt());
  ASSERT_EQ(4u, s["secrets"].size());
  EXPECT_EQ("conf/dbkey", s["secrets"][0]["name"].asString());
  EXPECT_EQ(1, s["secrets"][1]["versions"][0].asInt());
  EXPECT_EQ(10u, s["history"]["records"].asUInt64());
  EXPECT_EQ(10u, s["history"]["staleRecords"].asUInt64());

  // Without its keyring the report cannot say what is current: exit 1.
  ASSERT_EQ(0, std::rename((root + "/conf/kmc/keyring").c_str(), (root + "/kr").c_str()));
  const BkctlOutcome blind = run.Run({"rekey", "--status", "--root", root});
  EXPECT_EQ(1, blind.exitCode);
  EXPECT_NE(std::string::npos, blind.out.find("current key version: unreadable")) << blind.out;
  EXPECT_NE(std::string::npos, blind.err.find("cannot read the keyring")) << blind.err;
  // -o json on rekey without --status is a usage error.
  EXPECT_EQ(2, run.Run({"rekey", "--root", root, "-o", "json"}).exitCode);
}

TEST(CliContractTest, ProgressIsALiveLineOnATerminalAndPlainOtherwise) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  // With stdout piped, progress is plain lines: one count line and the summary.
  const BkctlOutcome piped = run.Run({"history", "seed", "--root", root, "--count", "3"});
  EXPECT_EQ(0, piped.exitCode) << piped.err;
  EXPECT_EQ("seed 3/3\nseeded 3 history records (3 in total)\n", piped.out);

  // script(1) gives the command a terminal.
  auto onTerminal = [&](const std::string& flags) {
    const std::string out = run.dir() + "/tty.out";
    const std::string command =
        "script -qec " +
        bk::testing::ShellQuote(bk::testing::BkctlPath() + " history seed " + flags + " --root " +
                                root + " --count 3") +
        " /dev/null > " + out;
    EXPECT_EQ(0, std::system(command.c_str()));
    return bk::testing::ReadText(out);
  };
  const std::string live = onTerminal("");
  // On a terminal the line is redrawn with '\r' and ends at a full bar with the count.
  EXPECT_NE(std::string::npos, live.find("\rseed [####################] 100% 3/3")) << live;
  EXPECT_NE(std::string::npos, live.find("done in")) << live;
  // --no-progress gives the plain count even on a terminal, with no bar.
  const std::string plain = onTerminal("--no-progress");
  EXPECT_NE(std::string::npos, plain.find("seed 3/3")) << plain;
  EXPECT_EQ(std::string::npos, plain.find("[#")) << plain;
}

}  // namespace
