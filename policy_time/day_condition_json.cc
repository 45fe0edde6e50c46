/*
 * Turns JSON text or a file into a DayCondition: the text is parsed strictly, every top-level key
 * is checked against the eight known names, and each bitset and flag is then read on its own. The
 * first problem throws DayConditionFormatError with a message that starts with the source.
 */
#include "policy_time/day_condition_json.h"

#include <json/reader.h>
#include <json/value.h>

#include <bitset>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace bk {
namespace {

[[noreturn]] void Fail(const std::string& source, const std::string& what) {
  throw DayConditionFormatError("day conditions '" + source + "': " + what);
}

const char* TypeName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
      return "an integer";
    case Json::realValue:
      return "a fractional number";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "true or false";
    case Json::arrayValue:
      return "a list";
    case Json::objectValue:
      return "an object";
  }
  return "an unknown value";
}

// Sets in `bits` the positions named by the list `key` of `root`, each entry
// shifted down by `first` (1 for month days, 0 otherwise). A missing list
// selects every position.
template <size_t N>
void ReadList(const Json::Value& root, const char* key, int64_t first, const std::string& source,
              std::bitset<N>& bits) {
  const Json::Value* list = root.find(key, key + std::char_traits<char>::length(key));
  if (list == nullptr) {
    bits.set();
    return;
  }
  if (!list->isArray()) {
    Fail(source,
         std::string("\"") + key + "\" must be a list of integers; found " + TypeName(*list));
  }
  // Clears first, so a present list, even an empty one, selects exactly its entries.
  bits.reset();
  // Highest accepted entry: 6 for week days, 5 for week rows, 1 + 31 - 1 = 31 for month days.
  const int64_t last = first + static_cast<int64_t>(N) - 1;
  for (const Json::Value& entry : *list) {
    if (entry.type() != Json::intValue && entry.type() != Json::uintValue) {
      Fail(source,
           std::string("\"") + key + "\" must be a list of integers; found " + TypeName(entry));
    }
    // An unsigned entry above `last` may not fit int64_t, so it is mapped to last + 1 instead of
    // being converted; the range check below then rejects it.
    const bool tooLarge = entry.type() == Json::uintValue &&
                          entry.asLargestUInt() > static_cast<Json::LargestUInt>(last);
    const int64_t value = tooLarge ? last + 1 : entry.asLargestInt();
    if (value < first || value > last) {
      std::ostringstream message;
      message << "\"" << key << "\" entry ";
      // Printed in its own signedness, so a huge unsigned entry appears as written.
      if (entry.type() == Json::uintValue) {
        message << entry.asLargestUInt();
      } else {
        message << entry.asLargestInt();
      }
      message << " is out of range " << first << ".." << last;
      Fail(source, message.str());
    }
    // Shifted position: month day 15 sets bit 14; a repeated entry sets the same bit again.
    bits.set(static_cast<size_t>(value - first));
  }
}

bool ReadFlag(const Json::Value& root, const char* key, const std::string& source) {
  const Json::Value* flag = root.find(key, key + std::char_traits<char>::length(key));
  // An absent flag is false; a present one must be a JSON boolean, not 0 or 1.
  if (flag == nullptr) return false;
  if (!flag->isBool()) Fail(source, std::string("\"") + key + "\" must be true or false");
  return flag->asBool();
}

}  // namespace

DayCondition ParseDayCondition(const std::string& text, const std::string& source) {
  Json::CharReaderBuilder builder;
  // Strict mode refuses, among others, comments, duplicate keys and text after the document.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    Fail(source, "not valid JSON: " + errors);
  }
  if (!root.isObject()) Fail(source, "the description must be a JSON object");

  static const char* const kKeys[] = {
      "week_days",      "month_weeks",      "month_days",      "last_day_excluded",
      "full_week_days", "full_month_weeks", "full_month_days", "full_last_day_excluded"};
  // Checked before any field is read, so an unknown key fails even when every known key is valid.
  for (const std::string& name : root.getMemberNames()) {
    bool known = false;
    for (const char* key : kKeys) known = known || name == key;
    // A misspelt key would otherwise silently select every day.
    if (!known) Fail(source, "unknown key \"" + name + "\"");
  }

  DayCondition condition;
  condition.source = source;
  ReadList(root, "week_days", 0, source, condition.week_days);
  ReadList(root, "month_weeks", 0, source, condition.month_weeks);
  ReadList(root, "month_days", 1, source, condition.month_days);
  condition.last_day_excluded = ReadFlag(root, "last_day_excluded", source);
  ReadList(root, "full_week_days", 0, source, condition.full_week_days);
  ReadList(root, "full_month_weeks", 0, source, condition.full_month_weeks);
  ReadList(root, "full_month_days", 1, source, condition.full_month_days);
  condition.full_last_day_excluded = ReadFlag(root, "full_last_day_excluded", source);
  return condition;
}

DayCondition LoadDayConditionFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes as stored; a path that cannot be opened is reported with the path
  // as source.
  if (!in) Fail(path, "cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  // bad() marks a read error; reaching end of file only sets eofbit, which is expected.
  if (in.bad()) Fail(path, "cannot read the file");
  return ParseDayCondition(text.str(), path);
}

}  // namespace bk
