// Compiles config/app.json into C++: pelmora::generated::app_config() and package_info().
// "${NAME}" in a string is replaced by the value given with --set NAME=VALUE (the CMake build
// settings). Every value is checked here, so a wrong setting stops the build, not the program.
//
// usage: gen_config --config app.json --out FILE.cpp [--set NAME=VALUE]...
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cpp_literal.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "gen_config: " << message << "\n";
  std::exit(1);
}

std::map<std::string, std::string> g_settings;

std::string substitute(const std::string& s, const std::string& where) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "${") == 0) {
      auto end = s.find('}', i);
      if (end == std::string::npos) fail(where + ": unterminated ${ in \"" + s + "\"");
      std::string name = s.substr(i + 2, end - i - 2);
      auto it = g_settings.find(name);
      if (it == g_settings.end()) fail(where + ": no value for the setting " + name);
      out += it->second;
      i = end + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

void substitute_all(json& j, const std::string& where) {
  if (j.is_string()) j = substitute(j.get<std::string>(), where);
  else if (j.is_object())
    for (auto& [k, v] : j.items()) substitute_all(v, where + "." + k);
  else if (j.is_array())
    for (std::size_t i = 0; i < j.size(); ++i) substitute_all(j[i], where + "[" + std::to_string(i) + "]");
}

// Checks that obj is an object holding only the allowed keys and all the required ones.
void keys(const json& obj, const std::string& where, const std::set<std::string>& required,
          const std::set<std::string>& optional = {}) {
  if (!obj.is_object()) fail(where + ": expected an object");
  for (auto& [k, v] : obj.items())
    if (!required.count(k) && !optional.count(k)) fail(where + ": unknown key \"" + k + "\"");
  for (const auto& k : required)
    if (!obj.contains(k)) fail(where + ": missing key \"" + k + "\"");
}

std::string str(const json& obj, const std::string& key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_string()) fail(where + "." + key + ": expected a string");
  return v.get<std::string>();
}

bool boolean(const json& obj, const std::string& key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_boolean()) fail(where + "." + key + ": expected true or false");
  return v.get<bool>();
}

double number(const json& obj, const std::string& key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_number() || v.get<double>() <= 0) fail(where + "." + key + ": expected a positive number");
  return v.get<double>();
}

const std::regex kSemver(
    R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
const std::regex kUrl(R"(^(https?)://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:(\d{1,5}))?(/[^\s]*)?$)");
const std::regex kIdentifier(R"(^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$)");

void check_url(const std::string& url, const std::string& where, bool https_only) {
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) fail(where + ": not a URL: \"" + url + "\"");
  if (https_only && m[1] != "https") fail(where + ": only HTTPS addresses are accepted: \"" + url + "\"");
  if (m[4].matched && std::stoi(m[4]) > 65535) fail(where + ": bad port in \"" + url + "\"");
}

// The Base64 of a minisign public-key file: an "untrusted comment:" line and the key line.
void check_pubkey(const std::string& b64, const std::string& where) {
  if (b64.empty() || b64.size() % 4 != 0) fail(where + ": not Base64 text");
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) fail(where + ": not Base64 text");
  std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<std::size_t>(n) - pad);
  std::istringstream lines(raw);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  if (!comment.starts_with("untrusted comment:") || key.size() != 56 || !key.starts_with("RW"))
    fail(where + ": not a minisign public key (a comment line and the key line, Base64-encoded)");
}

// The window record's switches: JSON name -> C++ member.
const std::vector<std::pair<std::string, std::string>> kWindowSwitches = {
    {"create", "create"},
    {"dragDropEnabled", "drag_drop_enabled"},
    {"resizable", "resizable"},
    {"maximizable", "maximizable"},
    {"minimizable", "minimizable"},
    {"closable", "closable"},
    {"focus", "focus"},
    {"focusable", "focusable"},
    {"visible", "visible"},
    {"decorations", "decorations"},
    {"shadow", "shadow"},
    {"allowLinkPreview", "allow_link_preview"},
    {"center", "center"},
    {"fullscreen", "fullscreen"},
    {"transparent", "transparent"},
    {"maximized", "maximized"},
    {"alwaysOnBottom", "always_on_bottom"},
    {"alwaysOnTop", "always_on_top"},
    {"visibleOnAllWorkspaces", "visible_on_all_workspaces"},
    {"contentProtected", "content_protected"},
    {"skipTaskbar", "skip_taskbar"},
    {"hiddenTitle", "hidden_title"},
    {"acceptFirstMouse", "accept_first_mouse"},
    {"incognito", "incognito"},
    {"zoomHotkeysEnabled", "zoom_hotkeys_enabled"},
    {"browserExtensionsEnabled", "browser_extensions_enabled"},
    {"useHttpsScheme", "use_https_scheme"},
    {"javascriptDisabled", "javascript_disabled"},
    {"disableInputAccessoryView", "disable_input_accessory_view"},
};

const std::map<std::string, std::string> kInstallModes = {
    {"downloadBootstrapper", "DownloadBootstrapper"}, {"embedBootstrapper", "EmbedBootstrapper"},
    {"offlineInstaller", "OfflineInstaller"},         {"fixedRuntime", "FixedRuntime"},
    {"skip", "Skip"}};

std::string window_code(const json& w, const std::string& where) {
  std::set<std::string> required = {"label", "url", "title", "width", "height", "titleBarStyle", "scrollBarStyle"};
  for (const auto& [j, c] : kWindowSwitches) required.insert(j);
  keys(w, where, required);
  std::ostringstream o;
  o << "  {\n    shell::WindowConfig w;\n";
  const std::string label = str(w, "label", where);
  if (label.empty()) fail(where + ".label: must not be empty");
  o << "    w.label = " << literal(label) << ";\n";
  o << "    w.url = " << literal(str(w, "url", where)) << ";\n";
  o << "    w.title = " << literal(str(w, "title", where)) << ";\n";
  o << "    w.width = " << number(w, "width", where) << ";\n";
  o << "    w.height = " << number(w, "height", where) << ";\n";
  for (const auto& [j, c] : kWindowSwitches) o << "    w." << c << " = " << (boolean(w, j, where) ? "true" : "false") << ";\n";
  o << "    w.title_bar_style = " << literal(str(w, "titleBarStyle", where)) << ";\n";
  o << "    w.scroll_bar_style = " << literal(str(w, "scrollBarStyle", where)) << ";\n";
  o << "    c.windows.push_back(std::move(w));\n  }\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--config") config_path = v;
    else if (a == "--out") out = v;
    else if (a == "--set") {
      auto eq = v.find('=');
      if (eq == std::string::npos) fail("--set wants NAME=VALUE, got " + v);
      g_settings[v.substr(0, eq)] = v.substr(eq + 1);
    } else fail("unknown argument " + a);
  }
  if (config_path.empty() || out.empty()) fail("usage: gen_config --config app.json --out FILE.cpp [--set NAME=VALUE]...");

  json cfg;
  {
    std::ifstream in(config_path);
    if (!in) fail("cannot read " + config_path);
    try {
      cfg = json::parse(in);
    } catch (const std::exception& e) {
      fail(config_path + ": " + e.what());
    }
  }
  substitute_all(cfg, "config");
  const fs::path config_dir = fs::path(config_path).parent_path();

  keys(cfg, "config", {"productName", "version", "identifier", "build", "app", "bundle", "plugins", "package"});
  const std::string product = str(cfg, "productName", "config");
  if (product.empty()) fail("config.productName: must not be empty");
  const std::string version = str(cfg, "version", "config");
  if (!std::regex_match(version, kSemver)) fail("config.version: not a semantic version: \"" + version + "\"");
  const std::string identifier = str(cfg, "identifier", "config");
  if (!std::regex_match(identifier, kIdentifier))
    fail("config.identifier: not in reverse-domain form: \"" + identifier + "\"");

  const json& build = cfg["build"];
  keys(build, "config.build", {"devUrl", "frontendDist"});
  const std::string dev_url = str(build, "devUrl", "config.build");
  check_url(dev_url, "config.build.devUrl", false);
  const std::string dist = str(build, "frontendDist", "config.build");

  const json& app = cfg["app"];
  keys(app, "config.app", {"windows", "security", "withGlobalApi"});
  if (!app["windows"].is_array() || app["windows"].empty()) fail("config.app.windows: expected a list of windows");
  const json& sec = app["security"];
  keys(sec, "config.app.security", {"capabilities", "csp", "pattern"});
  if (!sec["capabilities"].is_array()) fail("config.app.security.capabilities: expected a list");
  for (const auto& c : sec["capabilities"])
    if (!c.is_string() || c.get<std::string>().empty())
      fail("config.app.security.capabilities: expected capability names (inline capabilities are not supported)");
  if (!sec["csp"].is_null() && !sec["csp"].is_string()) fail("config.app.security.csp: expected null or a policy text");
  if (str(sec, "pattern", "config.app.security") != "brownfield")
    fail("config.app.security.pattern: only \"brownfield\" is supported");
  const bool global_api = boolean(app, "withGlobalApi", "config.app");

  const json& bundle = cfg["bundle"];
  keys(bundle, "config.bundle", {"icon", "webviewInstallMode"});
  if (!bundle["icon"].is_array()) fail("config.bundle.icon: expected a list of files");
  for (const auto& icon : bundle["icon"]) {
    if (!icon.is_string()) fail("config.bundle.icon: expected file names");
    if (!fs::is_regular_file(config_dir / icon.get<std::string>()))
      fail("config.bundle.icon: missing file " + (config_dir / icon.get<std::string>()).string());
  }
  const json& mode = bundle["webviewInstallMode"];
  keys(mode, "config.bundle.webviewInstallMode", {"type"}, {"silent", "path"});
  const std::string mode_type = str(mode, "type", "config.bundle.webviewInstallMode");
  if (!kInstallModes.count(mode_type)) fail("config.bundle.webviewInstallMode.type: unknown mode \"" + mode_type + "\"");
  if ((mode_type == "fixedRuntime") != mode.contains("path"))
    fail("config.bundle.webviewInstallMode.path: given exactly for the fixedRuntime mode");

  const json& plugins = cfg["plugins"];
  if (!plugins.is_object()) fail("config.plugins: expected an object");
  if (plugins.contains("updater")) {
    const json& u = plugins["updater"];
    keys(u, "config.plugins.updater", {"endpoints", "pubkey"},
         {"active", "windows", "dangerousInsecureTransportProtocol"});
    if (!u["endpoints"].is_array() || u["endpoints"].empty())
      fail("config.plugins.updater.endpoints: expected a list of addresses");
    const bool insecure = u.value("dangerousInsecureTransportProtocol", false);
    for (const auto& e : u["endpoints"]) {
      if (!e.is_string()) fail("config.plugins.updater.endpoints: expected addresses");
      check_url(e.get<std::string>(), "config.plugins.updater.endpoints", !insecure);
    }
    check_pubkey(str(u, "pubkey", "config.plugins.updater"), "config.plugins.updater.pubkey");
  }

  const json& pkg = cfg["package"];
  keys(pkg, "config.package", {"name", "authors", "description"});

  std::ostringstream o;
  o << "// Generated by tools/gen_config from " << config_path << ". Do not edit.\n";
  o << "#include \"context.hpp\"\n#include \"generated.hpp\"\n\n";
  o << "namespace pelmora::generated {\n\n";
  o << "shell::AppConfig app_config() {\n  shell::AppConfig c;\n";
  o << "  c.product_name = " << literal(product) << ";\n";
  o << "  c.version = " << literal(version) << ";\n";
  o << "  c.identifier = " << literal(identifier) << ";\n";
  for (std::size_t i = 0; i < app["windows"].size(); ++i)
    o << window_code(app["windows"][i], "config.app.windows[" + std::to_string(i) + "]");
  for (const auto& cap : sec["capabilities"]) o << "  c.capabilities.push_back(" << literal(cap.get<std::string>()) << ");\n";
  if (sec["csp"].is_string()) o << "  c.csp = " << literal(sec["csp"].get<std::string>()) << ";\n";
  o << "  c.pattern = \"brownfield\";\n";
  o << "  c.with_global_api = " << (global_api ? "true" : "false") << ";\n";
  o << "  c.dev_url = " << literal(dev_url) << ";\n";
  o << "  c.frontend_dist = " << literal(dist) << ";\n";
  for (const auto& icon : bundle["icon"]) o << "  c.icons.push_back(" << literal(icon.get<std::string>()) << ");\n";
  o << "  c.webview_install_mode.kind = shell::WebviewInstallMode::Kind::" << kInstallModes.at(mode_type) << ";\n";
  o << "  c.webview_install_mode.silent = " << (mode.value("silent", true) ? "true" : "false") << ";\n";
  if (mode.contains("path"))
    o << "  c.webview_install_mode.fixed_runtime_path = " << literal(str(mode, "path", "config.bundle.webviewInstallMode")) << ";\n";
  for (auto& [name, settings] : plugins.items())
    o << "  c.plugins.emplace(" << literal(name) << ", shell::Json::parse(" << literal(settings.dump()) << "));\n";
  o << "  return c;\n}\n\n";
  o << "shell::PackageInfo package_info() {\n  shell::PackageInfo p;\n";
  o << "  p.name = " << literal(product) << ";\n";
  o << "  p.version = " << literal(version) << ";\n";
  o << "  p.authors = " << literal(str(pkg, "authors", "config.package")) << ";\n";
  o << "  p.description = " << literal(str(pkg, "description", "config.package")) << ";\n";
  o << "  p.package_name = " << literal(str(pkg, "name", "config.package")) << ";\n";
  o << "  return p;\n}\n\n}  // namespace pelmora::generated\n";

  std::error_code ec;
  fs::create_directories(fs::path(out).parent_path(), ec);
  std::ofstream w(out, std::ios::binary);
  w << o.str();
  if (!w) fail("cannot write " + out);
  return 0;
}
