// The base folders on Linux: the XDG folders, the executable's folder, the download folder.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/services/fs.hpp"

namespace shell {

namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return normalize_path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return normalize_path(pw->pw_dir);
  return {};
}

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::string xdg_dir(const char* variable, const std::string& home, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return normalize_path(v);
  if (home.empty()) return {};
  return home + fallback;
}

std::string executable_dir() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  buf.resize(size_t(n));
  const auto slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  return normalize_path(buf.substr(0, slash));
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/..." or an absolute path); HOME/Downloads
// when it is not set. A download folder equal to HOME (the "disabled" form) is not offered,
// since it would admit the whole home folder.
std::string download_dir(const std::string& home, const std::string& config_home) {
  if (home.empty()) return {};
  std::string value;
  std::ifstream in(config_home + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') value = normalize_path(v);
  }
  if (value.empty()) value = home + "/Downloads";
  if (value == home || value == "/") return {};
  return value;
}

}  // namespace

BaseDirs resolve_base_dirs(std::string_view identifier) {
  BaseDirs d;
  const std::string home = home_dir();
  const std::string id(identifier);
  const bool id_ok = !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
  auto app = [&](const std::string& base) { return (base.empty() || !id_ok) ? std::string() : base + "/" + id; };
  const std::string config_home = xdg_dir("XDG_CONFIG_HOME", home, "/.config");
  const std::string data_home = xdg_dir("XDG_DATA_HOME", home, "/.local/share");
  d.app_config = app(config_home);
  d.app_data = app(data_home);
  d.app_local_data = d.app_data;
  d.app_cache = app(xdg_dir("XDG_CACHE_HOME", home, "/.cache"));
  d.app_log = app(xdg_dir("XDG_STATE_HOME", home, "/.local/state"));
  if (!d.app_log.empty()) d.app_log += "/logs";
  d.resource = executable_dir();
  d.download = download_dir(home, config_home.empty() ? home + "/.config" : config_home);
  return d;
}

}  // namespace shell
