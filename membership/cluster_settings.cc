/*
 * Merges a host's own cluster choice with the [Cluster] section of an INI file and validates the
 * result. Host values win: the file is loaded only when a path is given and members or name is
 * empty, and a missing file counts as empty. The name is always checked, defaulting when neither
 * source gives one. The endpoints are parsed only when some members text exists, and each error is
 * prefixed with where its value came from.
 */
#include "membership/cluster_settings.h"

#include "platform/config/config_file.h"
#include "platform/config/ini_document.h"

namespace bk {

namespace {
constexpr char kSection[] = "Cluster";
}  // namespace

StatusOr<ClusterSettings> ReadClusterSettings(const ClusterChoice& choice,
                                              const std::string& iniPath) {
  std::string members = choice.members;
  std::string name = choice.name;
  std::string membersFrom = choice.membersFrom;
  std::string nameFrom = choice.nameFrom;
  if (!iniPath.empty() && (members.empty() || name.empty())) {
    IniDocument doc;
    const Status loaded = ConfigFile::Load(iniPath, &doc);
    // A missing file leaves every choice to the host.
    if (!loaded.ok() && loaded.code() != StatusCode::kNotFound) {
      return Status(loaded.code(), "cannot read " + iniPath + ": " + loaded.message());
    }
    std::string value;
    if (members.empty() && doc.Get(kSection, "members", &value)) {
      members = value;
      membersFrom = "[Cluster] members";
    }
    if (name.empty() && doc.Get(kSection, "name", &value)) {
      name = value;
      nameFrom = "[Cluster] name";
    }
  }
  ClusterSettings out;
  if (!name.empty()) out.name = name;
  const Status validName = CheckClusterName(out.name);
  if (!validName.ok()) return validName.WithContext(nameFrom);
  // No members from either source leaves endpoints and membersFrom empty, so enabled() is false.
  if (members.empty()) return out;
  const Status parsed = ParseEtcdEndpoints(members, &out.endpoints);
  if (!parsed.ok()) return parsed.WithContext(membersFrom);
  out.membersFrom = membersFrom;
  return out;
}

}  // namespace bk
