// The WWN table parser on arbitrary file contents.
//
// Beyond not crashing: the only failure is WwnTableError, whose message
// names the table; a table that parses lists LUNs and WWNs that are single
// printable words (no blank, no '#'), every LUN with at least one WWN, and
// reads back unchanged when written out again in the documented format.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "node/wwn_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool IsWord(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  bk::LunWwnMap table;
  try {
    table = bk::WwnTable::Parse(in, "fuzz.table");
  } catch (const bk::WwnTableError& e) {
    FUZZ_CHECK(std::string(e.what()).find("fuzz.table") != std::string::npos);
    return 0;
  }

  std::string written = "# LUN WWN...\n";
  for (const auto& entry : table) {
    FUZZ_CHECK(IsWord(entry.first));
    FUZZ_CHECK(!entry.second.empty());
    written += entry.first;
    for (const std::string& wwn : entry.second) {
      FUZZ_CHECK(IsWord(wwn));
      written += "\t" + wwn;
    }
    written += "\r\n";
  }
  std::istringstream again(written);
  FUZZ_CHECK(bk::WwnTable::Parse(again, "written") == table);
  return 0;
}
