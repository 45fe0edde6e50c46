/*
 * Holds an INI file as its original text, an index of its lines (lines_) and a SimpleIni view
 * (parsed_), and edits it by splicing bytes into that text. Parse scans each line into a Line
 * record and refuses anything outside the strict form. It then loads the same text into SimpleIni
 * and requires both readings to agree on section count, item count and every value, and only then
 * swaps in text, lines and view together. Get asks SimpleIni and Items reads values from the line
 * index. Set builds a new text, parses it into a fresh document and takes it over only when every
 * other item reads back unchanged.
 */
#include "platform/config/ini_document.h"

// Only the narrow-character INI class is used; its code comes from the
// libsimpleini library, which needs no converter for it.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <algorithm>
#include <set>

#include "platform/text/hex.h"

namespace bk {
namespace {

const char kBom[] = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns s[begin, end) without spaces or tabs at either end; an all-blank range gives an empty
// string.
std::string Trim(const std::string& s, size_t begin, size_t end) {
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string Lower(std::string s) {
  // Each byte goes through unsigned char so bytes above 0x7f never reach tolower as negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool HasSurroundingBlank(const std::string& s) {
  return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back()));
}

// The explicit length lets the set include a NUL byte, at which a plain C string would end; n = 5
// for "[]\r\n\0" covers all five characters.
bool HasAny(const std::string& s, const char* chars, size_t n) {
  return s.find_first_of(chars, 0, n) != std::string::npos;
}

bool StorableSection(const std::string& s) {
  return !s.empty() && !HasSurroundingBlank(s) && !HasAny(s, "[]\r\n\0", 5);
}

// Also refuses names that Parse would read as a header or comment because of their first
// character, or would split at '=' or ':'.
bool StorableKey(const std::string& s) {
  return !s.empty() && !HasSurroundingBlank(s) && !HasAny(s, "=:\r\n\0", 5) && s[0] != '[' &&
         s[0] != ';' && s[0] != '#';
}

// An empty value passes this check; Set writes it as "key = ", and the read-back in Set decides
// whether it is kept.
bool StorableValue(const std::string& s) {
  return !HasSurroundingBlank(s) && !HasAny(s, "\r\n\0", 3);
}

}  // namespace

struct IniDocument::Parsed {
  // Flags off: not UTF-8, one value per key, no multi-line values, matching the single-line form
  // Parse accepts.
  CSimpleIniCaseA ini{/*a_bIsUtf8=*/false, /*a_bMultiKey=*/false, /*a_bMultiLine=*/false};
};

// Every constructed document owns a Parsed, even an empty one, so Get needs no null check; a
// moved-from document holds a null parsed_.
IniDocument::IniDocument() : parsed_(new Parsed) {}
IniDocument::~IniDocument() = default;
IniDocument::IniDocument(IniDocument&&) noexcept = default;
IniDocument& IniDocument::operator=(IniDocument&&) noexcept = default;

Status IniDocument::Parse(const std::string& text) {
  std::vector<Line> lines;
  std::set<std::string> sections;
  std::set<std::pair<std::string, std::string>> keys;
  std::string section;
  bool inSection = false;
  // kBom is skipped only at the very start of the text; a shorter text simply fails the compare.
  size_t pos = text.compare(0, 3, kBom) == 0 ? 3 : 0;
  // lineNo starts at 1 for refusals; a text ending in LF gets no empty last line, since pos then
  // equals the size.
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    auto refuse = [&](const std::string& why) {
      return Status::Corruption("line " + std::to_string(lineNo) + ": " + why);
    };
    Line line{};
    line.begin = pos;
    size_t eol = text.find('\n', pos);
    line.next = eol == std::string::npos ? text.size() : eol + 1;
    line.contentEnd = eol == std::string::npos ? text.size() : eol;
    // A CR right before the LF is left out of the content, so LF and CR LF give the same
    // contentEnd while next still points past the LF.
    if (line.contentEnd > pos && text[line.contentEnd - 1] == '\r') --line.contentEnd;
    pos = line.next;
    const size_t b = line.begin, e = line.contentEnd;
    // Any CR still inside the content, or a NUL, refuses the whole text.
    if (std::find(text.begin() + b, text.begin() + e, '\r') != text.begin() + e ||
        std::find(text.begin() + b, text.begin() + e, '\0') != text.begin() + e) {
      return refuse("stray carriage return or NUL byte");
    }
    size_t first = b;
    while (first < e && IsBlank(text[first])) ++first;
    if (first == e) {
      line.kind = Line::kBlank;
    } else if (text[first] == ';' || text[first] == '#') {
      line.kind = Line::kComment;
    } else if (first != b) {
      return refuse("an item or section header must start in the first column");
    } else if (text[b] == '[') {
      // The first ']' closes the header, so "[a]b]" is refused as text after a section header.
      size_t close = text.find(']', b);
      if (close == std::string::npos || close >= e) return refuse("section header without ']'");
      if (!Trim(text, close + 1, e).empty()) return refuse("text after a section header");
      // No blanks inside the brackets: SimpleIni would drop them, other
      // readers keep them, and the two would name different sections.
      std::string name = text.substr(b + 1, close - b - 1);
      if (!StorableSection(name)) return refuse("bad section name");
      if (!sections.insert(name).second) return refuse("duplicate section");
      line.kind = Line::kSection;
      line.section = section = name;
      inSection = true;
    } else {
      // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
      size_t eq = text.find('=', b);
      if (eq == std::string::npos || eq >= e) return refuse("neither item, section nor comment");
      std::string key = Trim(text, b, eq);
      if (key.empty() || key.find(':') != std::string::npos) return refuse("bad item name");
      if (!inSection) return refuse("item outside any section");
      // Keys are unique per section by lowered name: "Port" and "port" in one section are a
      // duplicate.
      if (!keys.insert({section, Lower(key)}).second) return refuse("duplicate item");
      line.kind = Line::kItem;
      line.section = section;
      line.key = key;
      // Only leading blanks are skipped here; trailing ones are cut later with Trim up to
      // contentEnd.
      line.valueBegin = eq + 1;
      while (line.valueBegin < e && IsBlank(text[line.valueBegin])) ++line.valueBegin;
    }
    lines.push_back(std::move(line));
  }

  // Read it with SimpleIni and make sure both views hold the same items.
  std::unique_ptr<Parsed> parsed(new Parsed);
  if (parsed->ini.LoadData(text) < 0) return Status::Corruption("SimpleIni cannot read the file");
  CSimpleIniCaseA::TNamesDepend iniSections;
  parsed->ini.GetAllSections(iniSections);
  size_t itemCount = 0;
  for (const auto& s : iniSections) {
    CSimpleIniCaseA::TNamesDepend iniKeys;
    parsed->ini.GetAllKeys(s.pItem, iniKeys);
    itemCount += iniKeys.size();
  }
  // The counts catch sections or items that SimpleIni sees but the scan does not; the loop below
  // compares each value.
  if (iniSections.size() != sections.size() || itemCount != keys.size()) {
    return Status::Corruption("SimpleIni reads the file differently");
  }
  for (const Line& l : lines) {
    if (l.kind != Line::kItem) continue;
    const char* v = parsed->ini.GetValue(l.section.c_str(), l.key.c_str(), nullptr);
    if (!v || Trim(text, l.valueBegin, l.contentEnd) != v) {
      return Status::Corruption("SimpleIni reads the file differently");
    }
  }
  // State changes only here, after every check, so a refused text leaves the document as it was.
  text_ = text;
  lines_.swap(lines);
  parsed_.swap(parsed);
  return Status::Ok();
}

bool IniDocument::Get(const std::string& section, const std::string& key,
                      std::string* value) const {
  // The exact key is tried first; on a miss the line index supplies the file's spelling, so asking
  // for "PORT" finds the line "Port = 5" and asks SimpleIni again for "Port".
  const char* v = parsed_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  if (!v) {
    // Item names are matched without regard to case, as Parse and Set do.
    for (const Line& l : lines_) {
      if (l.kind == Line::kItem && l.section == section && Lower(l.key) == Lower(key)) {
        v = parsed_->ini.GetValue(section.c_str(), l.key.c_str(), nullptr);
        break;
      }
    }
  }
  if (!v) return false;
  *value = v;
  return true;
}

std::string IniDocument::Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      // Control bytes and DEL become \x plus HexEncode of that byte; bytes above 0x7f pass through
      // unchanged.
      out += "\\x" + HexEncode(&c, 1);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

IniDocument::ItemMap IniDocument::Items() const {
  ItemMap items;
  for (const Line& l : lines_) {
    if (l.kind == Line::kItem) {
      // Keys keep the spelling written in the file; values come from the text, which Parse checked
      // against SimpleIni.
      items[{l.section, l.key}] = Trim(text_, l.valueBegin, l.contentEnd);
    }
  }
  return items;
}

Status IniDocument::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
  if (!StorableSection(section)) return Status::InvalidArgument("section name cannot be stored");
  if (!StorableKey(key)) return Status::InvalidArgument("item name cannot be stored");
  if (!StorableValue(value)) {
    return Status::InvalidArgument(
        "value cannot be stored on one line (line break, NUL or surrounding blanks)");
  }
  // New lines end like the file's first line does.
  std::string eol = "\n";
  // A first line whose next lies two bytes past contentEnd ended in CR LF; no lines, or a first
  // line with no ending, gives LF.
  if (!lines_.empty() && lines_[0].next > lines_[0].contentEnd + 1) eol = "\r\n";

  std::string out;
  const Line* item = nullptr;
  const Line* lastOfSection = nullptr;
  for (const Line& l : lines_) {
    // Only the target section's header and items are visited, so lastOfSection is its last item,
    // or its header when it has none.
    if (l.section != section || (l.kind != Line::kSection && l.kind != Line::kItem)) continue;
    if (l.kind == Line::kItem && Lower(l.key) == Lower(key)) item = &l;
    lastOfSection = &l;
  }
  if (item) {
    // Only the bytes from valueBegin to contentEnd are replaced, keeping the key's spelling, the
    // spacing before the value and the line ending.
    out = text_.substr(0, item->valueBegin) + value + text_.substr(item->contentEnd);
  } else {
    std::string newItem = key + " = " + value + eol;
    size_t at = lastOfSection ? lastOfSection->next : text_.size();
    std::string head = text_.substr(0, at);
    // A last line with no ending gets one first, so the new line does not join it.
    if (!head.empty() && head.back() != '\n') head += eol;
    if (!lastOfSection) {
      bool hasContent = std::any_of(lines_.begin(), lines_.end(),
                                    [](const Line& l) { return l.kind != Line::kBlank; });
      // A new section gets a blank line before it unless the file holds only blank lines.
      if (hasContent) head += eol;
      head += "[" + section + "]" + eol;
    }
    out = head + newItem + text_.substr(at);
  }

  // The new text must read back with this item changed and every other
  // item as it was.
  IniDocument next;
  // The new text must meet every Parse rule; a refusal passes Parse's reason on inside the
  // message.
  if (Status reread = next.Parse(out); !reread.ok()) {
    return Status::InvalidArgument("the changed file would not read back (" + reread.message() +
                                   ")");
  }
  // Expected result: today's items minus any case variant of this key, plus the new value under
  // the existing spelling, or under the given key when added.
  ItemMap expected = Items();
  for (auto it = expected.begin(); it != expected.end();) {
    if (it->first.first == section && Lower(it->first.second) == Lower(key)) {
      it = expected.erase(it);
    } else {
      ++it;
    }
  }
  expected[{section, item ? item->key : key}] = value;
  if (next.Items() != expected) {
    return Status::InvalidArgument("the changed file would not read back as intended");
  }
  *this = std::move(next);
  return Status::Ok();
}

}  // namespace bk
