/*
 * Turns a WWN table into a LunWwnMap. Load rejects directories and paths that cannot be opened.
 * Parse then reads the stream line by line and throws WwnTableError at the first fault, naming its
 * line.
 */
#include "node/wwn_table.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bk {
namespace {

// The message has the shape name:line: what, e.g. t.txt:4: LUN "sdb" has no WWN.
[[noreturn]] void Fail(const std::string& name, int line, const std::string& what) {
  throw WwnTableError(name + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

LunWwnMap WwnTable::Load(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw WwnTableError("cannot read WWN table " + path + ": it is a directory");
  }
  std::ifstream in(path);
  if (!in) {
    throw WwnTableError("cannot read WWN table " + path + ": " + std::strerror(errno));
  }
  return Parse(in, path);
}

LunWwnMap WwnTable::Parse(std::istream& in, const std::string& name) {
  LunWwnMap table;
  std::map<std::string, int> firstLine;
  std::string text;
  // The counter advances on every line, blank or comment-only ones included, so the numbers match
  // the file.
  for (int line = 1; std::getline(in, text); ++line) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // The comment is cut off before the character check, so comment text may hold any bytes.
    text = text.substr(0, text.find('#'));
    for (unsigned char c : text) {
      if (c != '\t' && (c < 0x20 || c >= 0x7f))
        Fail(name, line, "character that is not printable ASCII");
    }
    std::istringstream fields(text);
    std::string lun;
    if (!(fields >> lun)) continue;  // blank or comment only
    std::vector<std::string> wwns;
    for (std::string wwn; fields >> wwn;) wwns.push_back(wwn);
    if (wwns.empty()) Fail(name, line, "LUN \"" + lun + "\" has no WWN");
    // firstLine keeps the line a LUN first appeared on, which the error quotes when the LUN
    // repeats.
    auto seen = firstLine.emplace(lun, line);
    if (!seen.second) {
      Fail(name, line,
           "LUN \"" + lun + "\" already listed on line " + std::to_string(seen.first->second));
    }
    table[lun] = std::move(wwns);
  }
  // Only a read error fails here; reaching end of file just ends the loop.
  if (in.bad()) throw WwnTableError("cannot read WWN table " + name);
  return table;
}

}  // namespace bk
