// The WWN table file: what a person writes is what a query gets, and every
// malformed table is refused with its file and line.
#include "node/wwn_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The input mixes blank lines, comments at the start of a line, indented and trailing comments,
// tabs, a CRLF ending and a last line without a newline; WWNs keep their written order and case.
TEST(WwnTableTest, ReadsLunsWithTheirWwnsInOrder) {
  std::istringstream in(
      "# LUN      WWN [WWN...]\n"
      "\n"
      "2:0:0:1    0x600508b1001c4d5e  naa.600508b1001c4d5e\n"
      "\tsdb\t0x5000c500a1b2c3d4   # the boot disk\r\n"
      "   # indented comment\n"
      "lun-7 0xabc");
  const bk::LunWwnMap expected = {
      {"2:0:0:1", {"0x600508b1001c4d5e", "naa.600508b1001c4d5e"}},
      {"sdb", {"0x5000c500a1b2c3d4"}},
      {"lun-7", {"0xabc"}},
  };
  // "t" names the source in error messages, as the "t:<line>:" prefixes below show.
  EXPECT_EQ(bk::WwnTable::Parse(in, "t"), expected);
}

TEST(WwnTableTest, RefusesMalformedTables) {
  struct Bad {
    std::string text;
    std::string error;
  };
  // Line numbers count blank lines, a WWN after '#' is only comment, and a duplicate names the
  // line where the LUN was first listed.
  const Bad cases[] = {
      {"sdb 0x1\nsdc\n", "t:2: LUN \"sdc\" has no WWN"},
      {"sdb   # 0x1\n", "t:1: LUN \"sdb\" has no WWN"},
      {"sdb 0x1\n\nsdb 0x2\n", "t:3: LUN \"sdb\" already listed on line 1"},
      {"sdb 0x1\x1b[2J\n", "t:1: character that is not printable ASCII"},
      {"sdb 0x\xc3\xa9"
       "1\n",
       "t:1: character that is not printable ASCII"},
  };
  for (const Bad& c : cases) {
    std::istringstream in(c.text);
    try {
      bk::WwnTable::Parse(in, "t");
      // Reached only when Parse accepts the text.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const bk::WwnTableError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A missing path must appear in the error text, and a directory is refused as well.
TEST(WwnTableTest, LoadNamesAFileItCannotRead) {
  const std::string missing = ::testing::TempDir() + "/bk_no_such_table";
  EXPECT_THROW(
      {
        try {
          bk::WwnTable::Load(missing);
        } catch (const bk::WwnTableError& e) {
          EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
          throw;
        }
      },
      bk::WwnTableError);
  EXPECT_THROW(bk::WwnTable::Load(::testing::TempDir()), bk::WwnTableError);
}

}  // namespace
