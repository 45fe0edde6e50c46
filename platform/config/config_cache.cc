/*
 * Holds one shared, read-only IniDocument per path in a process-wide map guarded by g_mu; Get
 * hands out the held pointer and Put replaces it.
 */
#include "platform/config/config_cache.h"

#include <map>
#include <mutex>

namespace bk {
namespace {

std::mutex g_mu;
std::map<std::string, std::shared_ptr<const IniDocument>>& Entries() {
  // Allocated once and never freed, so the map stays usable during static destruction.
  static auto* entries = new std::map<std::string, std::shared_ptr<const IniDocument>>();
  return *entries;
}

}  // namespace

std::shared_ptr<const IniDocument> ConfigCache::Get(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Entries().find(path);
  return it == Entries().end() ? nullptr : it->second;
}

void ConfigCache::Put(const std::string& path, std::shared_ptr<const IniDocument> doc) {
  std::lock_guard<std::mutex> lock(g_mu);
  Entries()[path] = std::move(doc);
}

}  // namespace bk
