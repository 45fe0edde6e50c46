/*
 * Gives a subcommand a -o/--output option that maps "table" or "json", in any letter case, onto
 * OutputFormat. It also renders a jsoncpp value as one compact line ending in a line feed, with
 * non-ASCII characters written as UTF-8 rather than escaped.
 */
#include "tools/bkctl/output_format.h"

#include <json/writer.h>

#include <map>

namespace bk {
namespace cli {

CLI::Option* AddOutputOption(CLI::App* cmd, OutputFormat* format) {
  const std::map<std::string, OutputFormat> names{{"table", OutputFormat::kTable},
                                                  {"json", OutputFormat::kJson}};
  return cmd->add_option("-o,--output", *format, "output format: table (default) or json")
      ->transform(CLI::CheckedTransformer(names, CLI::ignore_case));
}

std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace cli
}  // namespace bk
