// ConfigCache: the process's cached copy of the configuration file, shared by
// ConfigReader (which reads it unless asked to reload) and ConfigWriter
// (which refreshes it after each successful write). One entry per path, so a
// process that changes BKCORE_HOME never sees another root's items.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/config/ini_document.h"

namespace bk {

class ConfigCache {
 public:
  // The cached document of `path`, or null.
  static std::shared_ptr<const IniDocument> Get(const std::string& path);
  static void Put(const std::string& path, std::shared_ptr<const IniDocument> doc);
};

}  // namespace bk
