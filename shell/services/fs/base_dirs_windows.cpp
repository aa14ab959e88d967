// The base folders on Windows, from the user's known folders; the executable's folder for the
// resources.
#include <windows.h>
#include <shlobj.h>

#include "path_windows.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/process.hpp"
#include "shell/win32_text.hpp"

namespace shell {
namespace {

std::string known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
    std::string text = win32::narrow(path);
    if (windows_paths::is_absolute(text) && !windows_paths::refusal(text)) out = windows_paths::normal_form(text);
  }
  CoTaskMemFree(path);
  return out;
}

}  // namespace

BaseDirs resolve_base_dirs(std::string_view identifier) {
  BaseDirs d;
  const std::string id(identifier);
  const bool id_ok = !id.empty() && id.find_first_of("/\\:") == std::string::npos && !windows_paths::refusal(id);
  auto app = [&](const std::string& base) { return (base.empty() || !id_ok) ? std::string() : base + "\\" + id; };
  const std::string roaming = known_folder(FOLDERID_RoamingAppData);
  const std::string local = known_folder(FOLDERID_LocalAppData);
  d.app_config = app(roaming);
  d.app_data = app(roaming);
  d.app_local_data = app(local);
  d.app_cache = app(local);
  d.app_log = app(local);
  if (!d.app_log.empty()) d.app_log += "\\logs";
  const std::string exe = self_executable();
  if (windows_paths::is_absolute(exe)) {
    const std::string normal = windows_paths::normal_form(exe);
    d.resource = normal.substr(0, normal.find_last_of('\\'));
    if (d.resource.size() == 2) d.resource += '\\';
  }
  d.download = known_folder(FOLDERID_Downloads);
  return d;
}

}  // namespace shell
