/*
 * Reads the agent's INI settings into an AgentSettings. ReadAgentSettings loads the file, turning
 * any read failure into AgentConfigError, then hands the text to ParseAgentSettings. That function
 * parses the INI and keeps only items whose section, compared in lower case, is "agent". Each key,
 * also compared in lower case, picks a reader that checks the value and stores it. A parse error,
 * an unknown key or a bad value throws AgentConfigError naming the path, and keys left out keep
 * the AgentSettings defaults.
 */
#include "tools/bkctl/agent/agent_config.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "platform/config/ini_document.h"
#include "tools/bkctl/options/input_file.h"
#include "tools/bkctl/options/strict_number.h"

namespace bk {
namespace cli {
namespace {

const char kSection[] = "agent";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

AgentSettings ReadAgentSettings(const std::string& path) {
  std::string text;
  try {
    // The third argument is 1u << 20, that is 1048576; any std::exception from reading is rethrown
    // as AgentConfigError so callers catch one type.
    text = ReadInputFile(path, "--config", 1u << 20);
  } catch (const std::exception& e) {
    throw AgentConfigError(e.what());
  }
  return ParseAgentSettings(text, path);
}

AgentSettings ParseAgentSettings(const std::string& text, const std::string& path) {
  IniDocument ini;
  if (const bk::Status read = ini.Parse(text); !read.ok()) {
    throw AgentConfigError(path + ": " + read.message());
  }

  AgentSettings s;
  // fail captures key by reference, so the loop must set key before each reader runs for messages
  // to name the right key.
  std::string key;  // the key being read, for the messages below
  auto fail = [&](const std::string& what) {
    throw AgentConfigError(path + ": [Agent] " + key + " must be " + what);
  };
  // Refuses anything ParseDecimal refuses. Every range passed below fits in an int, so the cast
  // keeps the value.
  auto number = [&](const std::string& v, int64_t min, int64_t max) {
    int64_t n = 0;
    if (!ParseDecimal(v, min, max, &n)) {
      fail("a number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<int>(n);
  };
  // Accepts true/yes/1 and false/no/0 in any letter case, so "Yes" is true and "on" is refused.
  // The final return only satisfies the compiler, since fail throws.
  auto flag = [&](const std::string& v) {
    const std::string l = Lower(v);
    if (l == "true" || l == "yes" || l == "1") return true;
    if (l == "false" || l == "no" || l == "0") return false;
    fail("true or false");
    return false;
  };
  // An empty value is refused for every text setting, so a key given as "listen =" fails instead
  // of clearing the default.
  auto nonEmpty = [&](const std::string& v) {
    if (v.empty()) fail("a value");
    return v;
  };
  // clang-format off
  const std::map<std::string, std::function<void(const std::string&, AgentSettings&)>> readers = {
      {"listen",        [&](const std::string& v, AgentSettings& a) { a.listen = nonEmpty(v); }},
      {"port",          [&](const std::string& v, AgentSettings& a) { a.port = number(v, 1, 65535); }},
      {"register_name", [&](const std::string& v, AgentSettings& a) { a.registerName = nonEmpty(v); }},
      {"management_ip", [&](const std::string& v, AgentSettings& a) { a.managementIp = nonEmpty(v); }},
      {"tls_dir",       [&](const std::string& v, AgentSettings& a) { a.tlsDir = nonEmpty(v); }},
      {"tls",           [&](const std::string& v, AgentSettings& a) { a.tls = flag(v); }},
      {"insecure",      [&](const std::string& v, AgentSettings& a) { a.insecure = flag(v); }},
      {"threads",       [&](const std::string& v, AgentSettings& a) { a.threads = number(v, 1, 64); }},
      {"wwn_table",     [&](const std::string& v, AgentSettings& a) { a.wwnTable = nonEmpty(v); }},
      {"log_level",     [&](const std::string& v, AgentSettings& a) { a.logLevel = number(v, 0, 5); }},
      {"metrics_listen", [&](const std::string& v, AgentSettings& a) { a.metricsListen = nonEmpty(v); }},
      {"members",       [&](const std::string& v, AgentSettings& a) { a.members = nonEmpty(v); }},
      {"cluster",       [&](const std::string& v, AgentSettings& a) { a.cluster = nonEmpty(v); }},
      {"lease_ttl",     [&](const std::string& v, AgentSettings& a) { a.leaseTtl = number(v, 1, 3600); }},
      {"term_journal",  [&](const std::string& v, AgentSettings& a) { a.termJournal = nonEmpty(v); }},
  };
  // clang-format on
  for (const auto& [name, value] : ini.Items()) {
    // Lower-casing lets [Agent] or [AGENT] match; items of any other section are skipped without a
    // message.
    if (Lower(name.first) != kSection) continue;
    // Printable form of the key as written, used by both the unknown-key and bad-value messages.
    key = IniDocument::Printable(name.second);
    auto reader = readers.find(Lower(name.second));
    if (reader == readers.end()) {
      throw AgentConfigError(path + ": unknown key " + key + " in [Agent]");
    }
    // The key is matched in lower case, so "Port" and "port" reach the same reader.
    reader->second(value, s);
  }
  return s;
}

}  // namespace cli
}  // namespace bk
