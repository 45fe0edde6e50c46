// IniDocument: one INI file held as its original text, read through
// SimpleIni and changed line by line, so that a rewrite keeps comments,
// blank lines, order, spacing and every other item byte for byte.
//
// The accepted form is strict, so that every INI reader (SimpleIni, Python's
// configparser, a person) sees the same items: lines are blank, comments
// (first non-blank character ';' or '#'), section headers "[name]" or items
// "key = value" starting in the first column, inside a section; no
// duplicate section or key (keys compared without regard to case), no ':' in
// a key, no stray CR or NUL; LF or CR LF line ends, an optional UTF-8 BOM.
// Values are the text after the first '=', without surrounding blanks; no
// inline comments, quotes or continuation lines. Parse refuses anything else
// with the line number (never the line's content, which may be a secret).
//
// Refusals come back as a bk::Status: corruption from Parse (text that is not
// in the accepted form), invalid-argument from Set (names or a value that
// cannot be stored as given).
//
// Value type: not thread-safe; copies are independent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/status/status.h"

namespace bk {

class IniDocument {
 public:
  using ItemMap = std::map<std::pair<std::string, std::string>, std::string>;

  IniDocument();
  ~IniDocument();
  IniDocument(IniDocument&&) noexcept;
  IniDocument& operator=(IniDocument&&) noexcept;

  // Replaces the document with `text`; corruption (document unchanged) when
  // the text is not in the accepted form, naming the line.
  Status Parse(const std::string& text);

  // The item's value as SimpleIni reads it; false when absent.
  bool Get(const std::string& section, const std::string& key, std::string* value) const;

  // Changes the item in place, or adds it at the end of its section (the
  // section at the end of the file). Invalid-argument, document unchanged,
  // when the names or the value cannot be stored as given (line breaks, NUL,
  // surrounding blanks, '=' or ':' in a key, brackets in a section name).
  Status Set(const std::string& section, const std::string& key, const std::string& value);

  const std::string& text() const { return text_; }

  // A section or item name fit for a one-line message: control characters
  // are shown as \xNN.
  static std::string Printable(const std::string& name);
  ItemMap Items() const;

 private:
  struct Line {
    enum Kind { kBlank, kComment, kSection, kItem } kind;
    size_t begin;       // first byte of the line
    size_t contentEnd;  // end of the line without its LF / CR LF
    size_t next;        // first byte of the following line
    std::string section;
    std::string key;
    size_t valueBegin;  // items: where the value's text starts
  };
  struct Parsed;

  std::string text_;
  std::vector<Line> lines_;
  std::unique_ptr<Parsed> parsed_;  // the SimpleIni view of text_
};

}  // namespace bk
