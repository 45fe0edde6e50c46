// The node agent's configuration file, read by `bkctl node serve --config`.
//
// The [Agent] section of an INI file (strict form, see
// platform/config/ini_document.h) holds what the command line would say:
//   listen = 127.0.0.1          --listen
//   port = 47700                --port
//   register_name = nodeA       --register-name
//   management_ip = 10.0.0.5    --management-ip
//   tls_dir = /etc/bkcore/tls   --tls-dir
//   tls = true                  --tls (the installation's certificates)
//   insecure = false            --insecure
//   threads = 2                 --threads
//   wwn_table = FILE            --wwn-table
//   log_level = 2               threshold of the log records (0 trace .. 5 none)
//   metrics_listen = IP:PORT    --metrics-listen
//   members = etcd://IP:PORT,.. --members
//   cluster = NAME              --cluster
//   lease_ttl = 5               --lease-ttl
//   term_journal = FILE         --term-journal
// An option given on the command line wins over the file. Other sections
// belong to other readers and are ignored; an unknown key of [Agent] or a
// malformed value is refused, naming the file and the key (a typo must not
// silently leave a default in force).
//
// Pure functions of the file; any thread. Failures throw AgentConfigError.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace bk {
namespace cli {

class AgentConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AgentSettings {
  std::optional<std::string> listen;
  std::optional<int> port;
  std::optional<std::string> registerName;
  std::optional<std::string> managementIp;
  std::optional<std::string> tlsDir;
  std::optional<bool> tls;
  std::optional<bool> insecure;
  std::optional<int> threads;
  std::optional<std::string> wwnTable;
  std::optional<int> logLevel;
  std::optional<std::string> metricsListen;
  std::optional<std::string> members;
  std::optional<std::string> cluster;
  std::optional<int> leaseTtl;
  std::optional<std::string> termJournal;
};

// The settings of FILE's [Agent] section (keys left out stay empty).
AgentSettings ReadAgentSettings(const std::string& path);
// The same for the file's contents `text`; messages name `path`.
AgentSettings ParseAgentSettings(const std::string& text, const std::string& path);

}  // namespace cli
}  // namespace bk
