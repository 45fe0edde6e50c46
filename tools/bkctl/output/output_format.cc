#include "tools/bkctl/output/output_format.h"

#include <json/writer.h>

#include <map>

namespace bk {
namespace cli {

CLI::Option* AddOutputOption(CLI::App* cmd, OutputFormat* format) {
  const std::map<std::string, OutputFormat> names{{"table", OutputFormat::kTable},
                                                  {"json", OutputFormat::kJson}};
  // The transformer's own description would show its map in the help; the
  // option names its values itself.
  return cmd->add_option("-o,--output", *format, "output format: table (default) or json")
      ->transform(CLI::CheckedTransformer(names, CLI::ignore_case).description(""))
      ->type_name("table|json");
}

std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

std::string Plural(uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace cli
}  // namespace bk
