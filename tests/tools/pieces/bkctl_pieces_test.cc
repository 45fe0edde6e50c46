// bkctl's small pieces, in-process: strict number parsing (what is refused
// and what it turns into), the progress line's text, the numeric address
// order of the dispatch table, and the options that several commands share.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/output/dispatch_view.h"
#include "tools/bkctl/output/progress_line.h"

namespace {

// Each row is accepted only as plain decimal digits with at most a leading minus and a value
// inside [min, max]. So "010" reads as ten, and "9223372036854775808" is refused because it is one
// past INT64_MAX. A sign of "+", a space at either end, "0x", an exponent or a fraction is
// refused.
TEST(StrictNumberTest, AcceptsPlainDecimalOnlyWithinRange) {
  // clang-format off
  const struct { const char* text; int64_t min, max; bool ok; int64_t value; } cases[] = {
    {"0", 0, 10, true, 0},
    {"010", 0, 100, true, 10},  // not octal
    {"-5", -10, 10, true, -5},
    {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
    {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
    {"9223372036854775808", 0, INT64_MAX, false, 0},
    {"18446744073709551616", 0, INT64_MAX, false, 0},
    {"-1", 0, 10, false, 0},
    {"11", 0, 10, false, 0},
    {"", 0, 10, false, 0},
    {"-", -10, 10, false, 0},
    {"+1", 0, 10, false, 0},
    {" 1", 0, 10, false, 0},
    {"1 ", 0, 10, false, 0},
    {"0x10", 0, 100, false, 0},
    {"1e3", 0, 10000, false, 0},
    {"1.0", 0, 10, false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The output starts at -42, a value no accepting row expects, so a success that never stored
    // its result shows as a mismatch; refused rows leave the value unchecked.
    int64_t value = -42;
    EXPECT_EQ(c.ok, bk::cli::ParseDecimal(c.text, c.min, c.max, &value)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
  // The unsigned form reaches the full 64 bits: UINT64_MAX is accepted and one past it is not.
  // "-0" is refused even though its value would be zero, so a minus sign never passes where the
  // type has no sign.
  uint64_t u = 0;
  EXPECT_TRUE(bk::cli::ParseDecimal("18446744073709551615", uint64_t{0}, UINT64_MAX, &u));
  EXPECT_EQ(UINT64_MAX, u);
  EXPECT_FALSE(bk::cli::ParseDecimal("18446744073709551616", uint64_t{0}, UINT64_MAX, &u));
  EXPECT_FALSE(bk::cli::ParseDecimal("-0", uint64_t{0}, UINT64_MAX, &u));
}

// StrictInteger used as a CLI11 transform: "010" must reach the int option as ten, not as octal
// eight. Hexadecimal, exponent and out-of-range text must make parse throw CLI::ValidationError.
TEST(StrictNumberTest, TransformHandsCli11CanonicalDigits) {
  CLI::App app;
  int value = 0;
  app.add_option("--n", value)->transform(bk::cli::StrictInteger(0, 100));
  const char* good[] = {"app", "--n", "010"};
  app.parse(3, const_cast<char**>(good));
  EXPECT_EQ(10, value);
  // "101" is above the maximum of 100, and "-1" is below the minimum of 0.
  for (const char* bad : {"0x10", "1e1", "101", "-1"}) {
    const char* argv[] = {"app", "--n", bad};
    EXPECT_THROW(app.parse(3, const_cast<char**>(argv)), CLI::ValidationError) << bad;
  }
}

// With a 10-cell bar, 250 of 1000 is 25%, which fills 2 cells. In 5 s that is 50/s, and the 750
// left take 15 s, so "0:15 left". At 500000 in 12 s the rate is 41666.7, shown as "41.7k/s". One
// item in 1 s leaves 2999999 s, which is 833:19:59. A total of 0 counts as complete. At 0 s no
// rate or time is shown, and a finished run shows "done in" with the elapsed time.
TEST(ProgressLineTest, ShowsBarCountRateAndTimeLeft) {
  // clang-format off
  const struct { uint64_t done, total; double seconds; const char* expected; } cases[] = {
    {0, 1000, 0.0, "history [..........]   0% 0/1000"},
    {250, 1000, 5.0, "history [##........]  25% 250/1000  50/s  0:15 left"},
    {500000, 1000000, 12.0, "history [#####.....]  50% 500000/1000000  41.7k/s  0:12 left"},
    {1000, 1000, 61.0, "history [##########] 100% 1000/1000  16/s  done in 1:01"},
    {0, 0, 0.0, "history [##########] 100% 0/0  done in 0:00"},
    {1, 3000000, 1.0, "history [..........]   0% 1/3000000  1/s  833:19:59 left"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, bk::cli::FormatProgress("history", c.done, c.total, c.seconds, 10));
  }
}

// The fitted line must stay strictly shorter than the column count. When the full line equals the
// width, the bar loses one cell (20 to 19). Narrower widths drop the bar, then whole trailing
// words, down to an empty line.
TEST(ProgressLineTest, FitsTheTerminalWidth) {
  const std::string full = bk::cli::FormatProgress("history", 250, 1000, 5.0);  // 20-cell bar
  // clang-format off
  const struct { int columns; std::string expected; } cases[] = {
    {0,   full},                                                   // width unknown
    {200, full},
    {static_cast<int>(full.size()) + 1, full},                     // exactly fits
    {static_cast<int>(full.size()), bk::cli::FormatProgress("history", 250, 1000, 5.0, 19)},
    {40,  "history  25% 250/1000  50/s  0:15 left"},              // no bar
    {30,  "history  25% 250/1000  50/s"},                         // whole words only
    {20,  "history  25%"},
    {1,   ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string line = bk::cli::FitProgress("history", 250, 1000, 5.0, c.columns);
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(c.expected, line) << c.columns;
    // A width of 0 means unknown and sets no limit, so only known widths are checked for the
    // length.
    if (c.columns > 0) {
      EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << c.columns;
    }
  }
}

TEST(DispatchViewTest, AddressesSortAsNumbers) {
  std::vector<std::string> addresses = {"127.0.0.10", "::1",     "127.0.0.2", "10.0.0.1",
                                        "127.0.0.9",  "fe80::1", "127.0.1.1"};
  std::sort(addresses.begin(), addresses.end(), bk::cli::AddressLess);
  const std::vector<std::string> expected = {"10.0.0.1",  "127.0.0.2", "127.0.0.9", "127.0.0.10",
                                             "127.0.1.1", "::1",       "fe80::1"};
  EXPECT_EQ(expected, addresses);
}

// The help text and value type of every option of `app` and its
// sub-commands, by option name, with the number of commands that take it.
struct OptionUses {
  // The distinct help texts seen for each option name; more than one means commands describe it
  // differently.
  std::map<std::string, std::set<std::string>> help;
  // The distinct value type names seen for each option name.
  std::map<std::string, std::set<std::string>> types;
  // How many apps, the top one included, declare the option.
  std::map<std::string, int> commands;
};

// Walks the app and, depending on depth, all of its sub-commands, adding each declared option to
// the three maps. The empty filter passed to get_subcommands selects every sub-command.
void CollectOptions(CLI::App* app, OptionUses* uses) {
  for (const CLI::Option* option : app->get_options()) {
    const std::string name = option->get_name();
    uses->help[name].insert(option->get_description());
    uses->types[name].insert(option->get_type_name());
    ++uses->commands[name];
  }
  for (CLI::App* sub : app->get_subcommands({})) CollectOptions(sub, uses);
}

// An option counts as shared when at least two commands declare it and all of them give it one
// value type. Rows marked oneHelp must also carry the same help text everywhere.
TEST(SharedOptionsTest, ReadTheSameInEveryCommand) {
  CLI::App app;
  bk::cli::Context ctx;
  bk::cli::AddAllCommands(app, ctx);
  OptionUses uses;
  CollectOptions(&app, &uses);

  // clang-format off
  const struct { const char* name; bool oneHelp; } shared[] = {
    {"--root", true},
    {"--node", true},
    {"--tls", true},
    {"--tls-dir", true},
    {"--metrics-listen", true},
    {"--no-progress", true},
    {"--port", false},     // node serve listens on it, demo picks its own
    {"--timeout", false},  // dispatch bounds each request of a pass
  };
  // clang-format on
  for (const auto& option : shared) {
    SCOPED_TRACE(option.name);
    // operator[] inserts a count of 0 for a name no command declares, so a missing option fails
    // here instead of throwing.
    EXPECT_GE(uses.commands[option.name], 2);
    EXPECT_EQ(1u, uses.types[option.name].size());
    if (option.oneHelp) EXPECT_EQ(1u, uses.help[option.name].size());
  }
}

}  // namespace
