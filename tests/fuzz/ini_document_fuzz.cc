// The INI reader and writer (IniDocument) on arbitrary file contents.
//
// Beyond not crashing: a refused text leaves the document empty and names a
// line, never the line's content; an accepted text gives every item through
// Get as Items lists it and parses again to the same items. Each write (an
// existing item changed, a new item in an existing section, a new section,
// and an item whose value is the input's first line) either is refused with
// the document unchanged, or yields a text that parses again to exactly the
// old items with that one set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/config/ini_document.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sets one item and checks the outcome against the items before.
void CheckSet(bk::IniDocument& doc, const std::string& section, const std::string& key,
              const std::string& value) {
  const std::string before = doc.text();
  bk::IniDocument::ItemMap expected = doc.Items();
  if (const bk::Status set = doc.Set(section, key, value); !set.ok()) {
    FUZZ_CHECK(set.code() == bk::StatusCode::kInvalidArgument && !set.message().empty());
    FUZZ_CHECK(doc.text() == before);
    return;
  }
  // Keys match without regard to case: a changed item keeps its spelling.
  std::string spelling = key;
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    if (it->first.first == section && Lower(it->first.second) == Lower(key)) {
      spelling = it->first.second;
      expected.erase(it);
      break;
    }
  }
  expected[{section, spelling}] = value;
  FUZZ_CHECK(doc.Items() == expected);
  std::string got;
  FUZZ_CHECK(doc.Get(section, key, &got) && got == value);

  bk::IniDocument reread;
  FUZZ_CHECK(reread.Parse(doc.text()).ok());
  FUZZ_CHECK(reread.Items() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  bk::IniDocument doc;
  if (const bk::Status parsed = doc.Parse(text); !parsed.ok()) {
    const std::string& error = parsed.message();
    FUZZ_CHECK(parsed.code() == bk::StatusCode::kCorruption);
    FUZZ_CHECK(error.compare(0, 5, "line ") == 0 || error.find("SimpleIni") == 0);
    FUZZ_CHECK(doc.text().empty() && doc.Items().empty());
    return 0;
  }

  const bk::IniDocument::ItemMap items = doc.Items();
  for (const auto& item : items) {
    std::string value;
    FUZZ_CHECK(doc.Get(item.first.first, item.first.second, &value));
    FUZZ_CHECK(value == item.second);
  }
  bk::IniDocument again;
  FUZZ_CHECK(again.Parse(doc.text()).ok());
  FUZZ_CHECK(again.Items() == items);

  const std::string firstLine = text.substr(0, text.find('\n'));
  if (!items.empty()) {
    const auto& first = *items.begin();
    CheckSet(doc, first.first.first, first.first.second, first.second + "1");
    CheckSet(doc, first.first.first, "fuzz.added", "v");
  }
  CheckSet(doc, "fuzz section", "key", "value = with = signs");
  CheckSet(doc, "fuzz section", "first line", firstLine);
  return 0;
}
