// The resolved grant tables of the capability "default" and the access check over them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "generated.hpp"
#include "shell/acl.hpp"
#include "shell/router.hpp"
#include "test_platform.hpp"

namespace {

using shell::CommandCall;
using shell::Json;

const std::map<std::string, std::vector<std::string>> kGranted = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
            "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
            "seek", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "theme", "title"}},
};

std::set<std::string> granted_names() {
  std::set<std::string> out;
  for (const auto& [service, ops] : kGranted)
    for (const auto& op : ops) out.insert("plugin:" + service + "|" + op);
  return out;
}

const shell::ResolvedGrants& grants() {
  static const shell::ResolvedGrants g = pelmora::generated::resolved_grants();
  return g;
}

CommandCall call_of(std::string name, std::string window = "main", bool local = true) {
  CommandCall c;
  c.name = std::move(name);
  c.args = Json::object();
  c.window = window;
  c.webview = window;
  c.local = local;
  c.origin = local ? "pelmora://localhost" : "https://elsewhere.example";
  return c;
}

TEST(AclGrants, TablesHoldExactlyTheGrantedOperationsForMainAndLocalPages) {
  const auto& g = grants();
  std::set<std::string> names;
  for (const auto& [name, entries] : g.allowed) {
    names.insert(name);
    ASSERT_FALSE(entries.empty()) << name;
    for (const auto& e : entries) {
      EXPECT_TRUE(e.local) << name;
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(e.webviews.empty()) << name;
      EXPECT_FALSE(e.scope.has_value()) << name;
    }
  }
  EXPECT_EQ(names.size(), 121u);
  EXPECT_EQ(names, granted_names());
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.operation_scopes.empty());
  EXPECT_FALSE(g.own_commands_checked);
}

TEST(AclGrants, FileScopeHoldsTheDistinctPathsOfTheAppFoldersResourceAndDownload) {
  const auto& g = grants();
  ASSERT_EQ(g.global_scopes.size(), 1u);
  ASSERT_EQ(g.global_scopes.count("fs"), 1u);
  const auto& fs = g.global_scopes.at("fs");
  EXPECT_TRUE(fs.deny.empty());
  std::set<std::string> paths;
  for (const auto& v : fs.allow) {
    ASSERT_TRUE(v.is_object() && v.size() == 1 && v["path"].is_string()) << v.dump();
    paths.insert(v["path"].get<std::string>());
  }
  // The group of twelve, then "$DOWNLOAD", "$DOWNLOAD/**" and "$RESOURCE/**".
  const std::set<std::string> expected = {
      "$APPCONFIG", "$APPCONFIG/*", "$APPDATA",  "$APPDATA/*",  "$APPLOCALDATA", "$APPLOCALDATA/*",
      "$APPCACHE",  "$APPCACHE/*",  "$APPLOG",   "$APPLOG/*",   "$RESOURCE",     "$RESOURCE/*",
      "$DOWNLOAD",  "$DOWNLOAD/**", "$RESOURCE/**"};
  EXPECT_EQ(paths, expected);
}

struct Case {
  std::string name;
  std::string window;
  bool local;
  bool allowed;
};

TEST(AclCheck, RefusesWhatTheCapabilityDoesNotGrant) {
  const std::vector<Case> cases = {
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:fs|stat", "main", true, true},
      {"plugin:fs|size", "main", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:dialog|confirm", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|start_dragging", "main", true, false},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:updater|check", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:nothing|at_all", "main", true, false},
      {"plugin:fs|read_file", "other", true, false},
      {"plugin:fs|read_file", "main", false, false},
      {"plugin:FS|read_file", "main", true, false},
      {"convert_docx_to_pdf", "main", true, true},
      {"hello", "main", true, true},
      {"convert_docx_to_pdf", "other", false, true},
      {"hello", "other", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::acl_allows(grants(), call_of(c.name, c.window, c.local)), c.allowed)
        << c.name << " from " << c.window << (c.local ? " (local)" : " (remote)");
}

TEST(AclCheck, EveryGrantedOperationIsRefusedToOtherWindowsAndForeignPages) {
  for (const auto& name : granted_names()) {
    EXPECT_TRUE(shell::acl_allows(grants(), call_of(name))) << name;
    EXPECT_FALSE(shell::acl_allows(grants(), call_of(name, "other"))) << name;
    EXPECT_FALSE(shell::acl_allows(grants(), call_of(name, "main", false))) << name;
  }
}

TEST(AclCheck, ChannelFetchAndDeniedNames) {
  auto g = grants();
  EXPECT_TRUE(shell::acl_allows(g, call_of("plugin:__channel__|fetch", "other", false), "plugin:__channel__|fetch"));
  g.denied["plugin:fs|read_file"] = g.allowed["plugin:fs|read_file"];
  EXPECT_FALSE(shell::acl_allows(g, call_of("plugin:fs|read_file")));
  g.own_commands_checked = true;
  EXPECT_FALSE(shell::acl_allows(g, call_of("hello")));
}

// The router answers a refusal at once with the exact text and never reaches the service.
class CountingService : public shell::Service {
 public:
  std::string_view name() const override { return "dialog"; }
  void call(std::string_view, CommandCall call) override {
    ++calls;
    call.resolve(nullptr);
  }
  int calls = 0;
};

TEST(AclCheck, RefusalIsAnsweredAtOnceWithTheText) {
  CountingService dialog;
  shell::Router router(grants());
  router.add_service(dialog);
  for (const std::string op : {"ask", "confirm"}) {
    auto c = call_of("plugin:dialog|" + op);
    std::optional<shell::Reply> reply;
    c.responder = shell::Responder([&](shell::Reply r) { reply = std::move(r); });
    router.route(std::move(c));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, shell::Reply::Kind::Error);
    EXPECT_EQ(Json::parse(reply->json_text), "Command plugin:dialog|" + op + " not allowed by ACL");
  }
  EXPECT_EQ(dialog.calls, 0);
  EXPECT_EQ(shell::acl_refusal("plugin:dialog|ask"), "Command plugin:dialog|ask not allowed by ACL");
}

TEST(AclManifests, DefinitionsAreKeyedAsTheServicesPublishThem) {
  const Json m = Json::parse(pelmora::generated::permission_manifests());
  const std::map<std::string, size_t> default_members = {
      {"core", 9},       {"core:app", 7},  {"core:event", 4},   {"core:image", 5},   {"core:menu", 22},
      {"core:path", 8},  {"core:resources", 1}, {"core:tray", 11}, {"core:webview", 4}, {"core:window", 26},
      {"dialog", 5},     {"fs", 3},        {"log", 1},          {"process", 2},      {"updater", 4}};
  ASSERT_EQ(m.size(), default_members.size());
  for (const auto& [key, count] : default_members) {
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key]["default_permission"]["identifier"], "default");
    EXPECT_EQ(m[key]["default_permission"]["permissions"].size(), count) << key;
  }
  // Two permissions (allow and deny) per operation for the services without scopes.
  const std::map<std::string, size_t> permissions = {
      {"core", 0},  {"core:app", 28}, {"core:event", 8}, {"core:image", 10}, {"core:menu", 44}, {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 22}, {"core:webview", 36}, {"core:window", 152}, {"dialog", 10},
      {"log", 2}, {"process", 4}, {"updater", 8}};
  for (const auto& [key, count] : permissions) EXPECT_EQ(m[key]["permissions"].size(), count) << key;
  // The dialog's default set would also allow ask and confirm; the capability does not use it.
  const auto dialog_default = m["dialog"]["default_permission"]["permissions"];
  EXPECT_NE(std::find(dialog_default.begin(), dialog_default.end(), "allow-ask"), dialog_default.end());
  EXPECT_EQ(m["fs"]["permissions"]["scope-resource-recursive"]["scope"]["allow"],
            Json::parse(R"([{"path":"$RESOURCE"},{"path":"$RESOURCE/**"}])"));
}

// Runs the resolver on a capability in a temporary folder; returns exit status and stderr.
std::pair<int, std::string> run_resolver(const std::string& capability_json) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("acl_resolver_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "cap.json") << capability_json;
  const std::string cmd = std::string(PELMORA_BINARY_DIR) + "/tools/resolve_grants/resolve_grants --permissions " +
                          PELMORA_SOURCE_DIR + "/config/permissions --out " + (dir / "out.cpp").string() + " " +
                          (dir / "cap.json").string() + " 2>" + (dir / "err.txt").string();
  const int status = std::system(cmd.c_str());
  std::stringstream err;
  err << std::ifstream(dir / "err.txt").rdbuf();
  fs::remove_all(dir);
  return {status, err.str()};
}

TEST(AclResolver, UnknownPermissionFailsWithAClearMessage) {
  if (test_platform::kWindows) GTEST_SKIP() << "the resolver runs on the build machine: the Linux build tests it";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dialog:allow-shout", "unknown permission \"dialog:allow-shout\""},
      {"camera:default", "unknown permission \"camera:default\""},
      {"core:window:allow-fly", "unknown permission \"core:window:allow-fly\""},
  };
  for (const auto& [perm, message] : cases) {
    auto [status, err] = run_resolver(R"({"identifier":"default","windows":["main"],"permissions":["core:default",")" +
                                      perm + R"("]})");
    EXPECT_NE(status, 0) << perm;
    EXPECT_NE(err.find("resolve_grants: error: capability \"default\""), std::string::npos) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  auto [status, err] = run_resolver(R"({"identifier":"default","windows":["main"],"permissions":["fs:read-all"]})");
  EXPECT_EQ(status, 0) << err;
}

}  // namespace
