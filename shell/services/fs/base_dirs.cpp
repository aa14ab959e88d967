#include <string>

#include "shell/services/fs.hpp"

namespace shell {

std::optional<std::string> BaseDirs::folder(BaseDirectory dir) const {
  const std::string* f = nullptr;
  switch (dir) {
    case BaseDirectory::AppConfig: f = &app_config; break;
    case BaseDirectory::AppData: f = &app_data; break;
    case BaseDirectory::AppLocalData: f = &app_local_data; break;
    case BaseDirectory::AppCache: f = &app_cache; break;
    case BaseDirectory::AppLog: f = &app_log; break;
    case BaseDirectory::Resource: f = &resource; break;
    case BaseDirectory::Download: f = &download; break;
    default: return std::nullopt;
  }
  if (f->empty()) return std::nullopt;
  return *f;
}

std::optional<std::string> BaseDirs::variable(std::string_view name) const {
  static const std::pair<std::string_view, BaseDirectory> names[] = {
      {"APPCONFIG", BaseDirectory::AppConfig}, {"APPDATA", BaseDirectory::AppData},
      {"APPLOCALDATA", BaseDirectory::AppLocalData}, {"APPCACHE", BaseDirectory::AppCache},
      {"APPLOG", BaseDirectory::AppLog}, {"RESOURCE", BaseDirectory::Resource},
      {"DOWNLOAD", BaseDirectory::Download}};
  for (const auto& [n, dir] : names)
    if (n == name) return folder(dir);
  return std::nullopt;
}

}  // namespace shell
