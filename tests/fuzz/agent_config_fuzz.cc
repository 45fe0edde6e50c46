// The node agent's configuration file (`bkctl node serve --config`,
// ParseAgentSettings) on arbitrary contents.
//
// Beyond not crashing: a refused file raises AgentConfigError naming the
// file; an accepted one gives numbers within their ranges and no empty
// string, and the numbers it gave, written back as an [Agent] section, are
// read again as the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/bkctl/agent/agent_config.h"

namespace {

const char kPath[] = "/fuzz/agent.conf";

template <typename T>
bool InRange(const std::optional<T>& v, int64_t min, int64_t max) {
  return !v || (*v >= min && *v <= max);
}

bool NonEmpty(const std::optional<std::string>& v) { return !v || !v->empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);
  bk::cli::AgentSettings s;
  try {
    s = bk::cli::ParseAgentSettings(text, kPath);
  } catch (const bk::cli::AgentConfigError& e) {
    FUZZ_CHECK(std::string(e.what()).compare(0, sizeof kPath - 1, kPath) == 0);
    return 0;
  }
  FUZZ_CHECK(InRange(s.port, 1, 65535) && InRange(s.threads, 1, 64) && InRange(s.logLevel, 0, 5) &&
             InRange(s.leaseTtl, 1, 3600));
  FUZZ_CHECK(NonEmpty(s.listen) && NonEmpty(s.registerName) && NonEmpty(s.managementIp) &&
             NonEmpty(s.tlsDir) && NonEmpty(s.wwnTable) && NonEmpty(s.metricsListen) &&
             NonEmpty(s.members) && NonEmpty(s.cluster) && NonEmpty(s.termJournal));
  std::string numbers = "[Agent]\n";
  auto add = [&](const char* key, const std::optional<int>& v) {
    if (v) numbers += std::string(key) + " = " + std::to_string(*v) + "\n";
  };
  add("port", s.port);
  add("threads", s.threads);
  add("log_level", s.logLevel);
  add("lease_ttl", s.leaseTtl);
  const bk::cli::AgentSettings again = bk::cli::ParseAgentSettings(numbers, kPath);
  FUZZ_CHECK(again.port == s.port && again.threads == s.threads && again.logLevel == s.logLevel &&
             again.leaseTtl == s.leaseTtl);
  return 0;
}
