#pragma once
// The application context: everything the shell is built from, fixed at build time.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/ipc.hpp"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true, drag_drop_enabled = true, resizable = true, maximizable = true,
       minimizable = true, closable = true, focus = true, focusable = true, visible = true,
       decorations = true, shadow = true, allow_link_preview = true;
  bool center = false, fullscreen = false, transparent = false, maximized = false,
       always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false, hidden_title = false,
       accept_first_mouse = false, incognito = false, zoom_hotkeys_enabled = false,
       browser_extensions_enabled = false, use_https_scheme = false, javascript_disabled = false,
       disable_input_accessory_view = false;
  std::string title_bar_style = "Visible";
  std::string scroll_bar_style = "default";
};

// How the platform web-view runtime is found (a Windows concern, kept for the start-up rule).
struct WebviewInstallMode {
  enum class Kind { DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime, Skip };
  Kind kind = Kind::DownloadBootstrapper;
  bool silent = true;
  std::string fixed_runtime_path;  // only for FixedRuntime
};

struct AppConfig {
  std::string product_name;
  std::string version;     // semantic version
  std::string identifier;  // reverse-domain
  std::vector<WindowConfig> windows;
  // security
  std::vector<std::string> capabilities;  // references
  std::optional<std::string> csp;         // none
  std::string pattern = "brownfield";
  bool with_global_api = false;
  // build
  std::string dev_url;
  std::string frontend_dist;
  // bundle
  std::vector<std::string> icons;
  WebviewInstallMode webview_install_mode;
  // service settings, by service name
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The embedded front-end: URL path -> Brotli-compressed bytes.
class FileTable {
 public:
  virtual ~FileTable() = default;
  virtual void setup() const {}
  // Decompressed bytes, or nothing when the key is unknown or its bytes do not decompress.
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
  virtual void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn) const = 0;
  virtual std::vector<std::string> script_hashes(std::string_view html_key) const = 0;
};

struct GrantEntry {
  bool local = true;           // context: the shell's local origin; otherwise remote_url
  std::string remote_url;      // URL pattern when !local
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
  std::optional<std::uint32_t> scope;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedGrants {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint32_t, ScopeLists> operation_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool own_commands_checked = false;
};

struct Icon {
  std::span<const std::uint8_t> rgba;  // borrowed from read-only data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  const FileTable* files = nullptr;  // static storage
  PackageInfo package;
  ResolvedGrants grants;
  std::string_view permission_manifests;  // JSON text of the services' permission definitions
  Icon window_icon;
  std::string pattern = "brownfield";
};

}  // namespace shell
