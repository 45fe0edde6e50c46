// Output formats of bkctl's reporting commands: `-o table` (the default, for
// people) and `-o json` (for scripts: one JSON document per result, on one
// line, with stable field names documented in docs/user-guide.md).
//
// Pure helpers; any thread.
#pragma once

#include <json/value.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace bk {
namespace cli {

enum class OutputFormat { kTable, kJson };

// Adds `-o,--output table|json` to `cmd`, stored in `*format`.
CLI::Option* AddOutputOption(CLI::App* cmd, OutputFormat* format);

// `value` as compact JSON on one line, followed by a line feed.
std::string JsonLine(const Json::Value& value);

// "1 pass", "3 passes": the count with the noun that fits it.
std::string Plural(uint64_t count, const std::string& one, const std::string& many);

}  // namespace cli
}  // namespace bk
