// The compiled-in configuration, the package information, the application context, the icons,
// and the configuration compiler's refusals.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "context.hpp"
#include "generated.hpp"
#include "test_platform.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build settings this build was configured with.
std::string setting(const std::string& name) {
  std::ifstream in(fs::path(PELMORA_BINARY_DIR) / "CMakeCache.txt");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':'), eq = line.find('=');
    if (colon != std::string::npos && eq != std::string::npos && line.substr(0, colon) == name) return line.substr(eq + 1);
  }
  ADD_FAILURE() << "no cache entry " << name;
  return {};
}

std::string base64_decode(const std::string& b64) {
  std::string raw(b64.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(), nullptr, &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  raw.resize(n);
  return raw;
}

TEST(Config, Identity) {
  const auto c = pelmora::generated::app_config();
  EXPECT_EQ(c.product_name, setting("PELMORA_PRODUCT_NAME"));
  EXPECT_FALSE(c.product_name.empty());
  EXPECT_EQ(c.version, "0.3.1");
  EXPECT_EQ(c.identifier, setting("PELMORA_IDENTIFIER"));
  EXPECT_TRUE(std::regex_match(c.identifier, std::regex(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)"))) << c.identifier;
}

TEST(Config, OneMainWindowWithTheRecordsDefaultsAndTheProductNameAsTitle) {
  const auto c = pelmora::generated::app_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, c.product_name);
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);

  // Apart from the title, every setting is the window record's own default.
  shell::WindowConfig d;
#define SAME(f) EXPECT_EQ(w.f, d.f) << #f
  SAME(label); SAME(url); SAME(width); SAME(height);
  SAME(create); SAME(drag_drop_enabled); SAME(resizable); SAME(maximizable); SAME(minimizable);
  SAME(closable); SAME(focus); SAME(focusable); SAME(visible); SAME(decorations); SAME(shadow);
  SAME(allow_link_preview); SAME(center); SAME(fullscreen); SAME(transparent); SAME(maximized);
  SAME(always_on_bottom); SAME(always_on_top); SAME(visible_on_all_workspaces); SAME(content_protected);
  SAME(skip_taskbar); SAME(hidden_title); SAME(accept_first_mouse); SAME(incognito);
  SAME(zoom_hotkeys_enabled); SAME(browser_extensions_enabled); SAME(use_https_scheme);
  SAME(javascript_disabled); SAME(disable_input_accessory_view); SAME(title_bar_style); SAME(scroll_bar_style);
#undef SAME
  // The ones the program relies on, spelled out.
  EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus);
  EXPECT_TRUE(w.decorations && w.shadow && w.drag_drop_enabled && w.allow_link_preview && w.focusable);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.incognito || w.use_https_scheme ||
               w.zoom_hotkeys_enabled || w.javascript_disabled || w.browser_extensions_enabled);
  EXPECT_EQ(w.title_bar_style, "Visible");
  EXPECT_EQ(w.scroll_bar_style, "default");
}

TEST(Config, SecurityBuildAndPackaging) {
  const auto c = pelmora::generated::app_config();
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_EQ(c.pattern, "brownfield");
  EXPECT_FALSE(c.with_global_api);
  EXPECT_EQ(c.dev_url, "http://localhost:3000");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_EQ(c.webview_install_mode.kind, shell::WebviewInstallMode::Kind::DownloadBootstrapper);
  EXPECT_TRUE(c.webview_install_mode.silent);
}

TEST(Config, UpdaterSettings) {
  const auto c = pelmora::generated::app_config();
  ASSERT_EQ(c.plugins.size(), 1u);
  const shell::Json& u = c.plugins.at("updater");
  EXPECT_EQ(u.size(), 3u) << u.dump();  // no install mode, no insecure transport
  EXPECT_EQ(u.at("active"), true);
  EXPECT_EQ(u.at("endpoints"), shell::Json::array({"https://" + setting("PELMORA_UPDATE_HOST") +
                                                   "/varlune/qmtr-releases/raw/branch/main/latest.json"}));
  const std::string pubkey = u.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey, setting("PELMORA_UPDATER_PUBKEY"));
  EXPECT_EQ(pubkey.size(), 152u);
  // The text of a minisign public-key file: a comment line and the key line.
  const std::string text = base64_decode(pubkey);
  EXPECT_TRUE(std::regex_match(text, std::regex("untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]{54}\n"))) << text;
}

TEST(Config, ReleaseKeyIsTheDefault) {
  const std::string cmake = slurp(fs::path(PELMORA_SOURCE_DIR) / "CMakeLists.txt");
  EXPECT_NE(cmake.find("\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjY4NTJEMjc0QTk2QTM3MwpSV1J6bzVaS0p5MkZ"
                       "ac1dIcjdUTVMxVngwa0Q5MkVEYWZoSlM2UDlPQ25oc1ZSd3c5ZDE4RExSdAo=\""),
            std::string::npos);
}

TEST(Context, AssemblesConfigurationFilesPackageGrantsAndIcon) {
  const shell::AppContext ctx = pelmora::generate_context();
  EXPECT_EQ(ctx.config.product_name, pelmora::generated::app_config().product_name);
  EXPECT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(ctx.files, &pelmora::generated::embedded_files());
  EXPECT_EQ(ctx.package.name, ctx.config.product_name);
  EXPECT_EQ(ctx.package.version, "0.3.1");
  EXPECT_EQ(ctx.package.authors, "Varlune Ltda");
  EXPECT_EQ(ctx.package.description, "A tailored desktop application for generating files from local templates.");
  EXPECT_EQ(ctx.package.package_name, setting("PELMORA_PACKAGE_NAME"));
  EXPECT_EQ(ctx.pattern, "brownfield");
  EXPECT_EQ(ctx.permission_manifests, pelmora::generated::permission_manifests());
  EXPECT_EQ(ctx.grants.allowed.size(), pelmora::generated::resolved_grants().allowed.size());
  EXPECT_EQ(ctx.window_icon.width, 256u);
  EXPECT_EQ(ctx.window_icon.height, 256u);
  EXPECT_EQ(ctx.window_icon.rgba.size(), 262144u);
}

TEST(Context, WindowIconIsBorrowedReadOnlyData) {
  const auto a = pelmora::generate_context(), b = pelmora::generate_context();
  EXPECT_EQ(a.window_icon.rgba.data(), b.window_icon.rgba.data());
  EXPECT_EQ(a.window_icon.rgba.data(), pelmora::generated::window_icon().rgba.data());
  // Artwork, not a blank: opaque corners are transparent, the centre is opaque.
  const auto& px = a.window_icon.rgba;
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[(128 * 256 + 128) * 4 + 3], 255);
}

// The packaging icons under config/icons/ are PNGs of the named size (and an .ico), and are what
// tools/icons draws today (refresh them with the target update_icons).
TEST(Config, PackagingIcons) {
  const fs::path dir = fs::path(PELMORA_SOURCE_DIR) / "config";
  const std::map<std::string, unsigned> sizes = {
      {"icons/32x32.png", 32}, {"icons/64x64.png", 64}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& icon : pelmora::generated::app_config().icons) {
    SCOPED_TRACE(icon);
    const std::string data = slurp(dir / icon);
    ASSERT_GT(data.size(), 24u);
    EXPECT_EQ(data, slurp(fs::path(PELMORA_BINARY_DIR) / "generated" / icon)) << "stale: run the target update_icons";
    if (icon.ends_with(".ico")) {
      EXPECT_EQ(data.substr(0, 4), std::string("\0\0\1\0", 4));
      continue;
    }
    EXPECT_EQ(data.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto be32 = [&](std::size_t at) {
      return (unsigned(static_cast<unsigned char>(data[at])) << 24) | (unsigned(static_cast<unsigned char>(data[at + 1])) << 16) |
             (unsigned(static_cast<unsigned char>(data[at + 2])) << 8) | unsigned(static_cast<unsigned char>(data[at + 3]));
    };
    EXPECT_EQ(be32(16), sizes.at(icon));
    EXPECT_EQ(be32(20), sizes.at(icon));
    EXPECT_EQ(data[24], 8);  // bit depth
    EXPECT_EQ(data[25], 6);  // RGBA
  }
}

// gen_config stops the build with a clear message for a configuration it cannot compile.
TEST(Config, CompilerRefusesBadConfigurations) {
  if (test_platform::kWindows) GTEST_SKIP() << "the compiler runs on the build machine: the Linux build tests it";
  const fs::path tool = fs::path(PELMORA_BINARY_DIR) / "tools/gen_config/gen_config";
  ASSERT_TRUE(fs::exists(tool));
  const fs::path work = fs::temp_directory_path() / ("gen_config_test_" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::copy(fs::path(PELMORA_SOURCE_DIR) / "config/icons", work / "icons", fs::copy_options::recursive);
  const std::string base = slurp(fs::path(PELMORA_SOURCE_DIR) / "config/app.json");
  const std::string key = setting("PELMORA_UPDATER_PUBKEY");

  auto run = [&](const std::string& config, const std::string& pubkey, std::string& output) {
    std::ofstream(work / "app.json") << config;
    const std::string cmd = tool.string() + " --config " + (work / "app.json").string() + " --out " +
                            (work / "out.cpp").string() + " --set PELMORA_PRODUCT_NAME=P --set PELMORA_IDENTIFIER=a.b.c" +
                            " --set PELMORA_UPDATE_HOST=h.example --set 'PELMORA_UPDATER_PUBKEY=" + pubkey + "'" +
                            " --set PELMORA_PACKAGE_NAME=p 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    output.clear();
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    return pclose(p);
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };

  std::string out;
  ASSERT_EQ(run(base, key, out), 0) << out;
  const struct {
    std::string config, pubkey, message;
  } cases[] = {
      {replaced("\"0.3.1\"", "\"0.3\""), key, "config.version: not a semantic version"},
      {replaced("\"0.3.1\"", "\"01.3.1\""), key, "config.version: not a semantic version"},
      {replaced("http://localhost:3000", "localhost:3000"), key, "config.build.devUrl: not a URL"},
      {replaced("https://${PELMORA_UPDATE_HOST}", "http://${PELMORA_UPDATE_HOST}"), key, "only HTTPS addresses"},
      {replaced("\"incognito\": false", "\"incognito\": \"no\""), key, "incognito: expected true or false"},
      {replaced("\"center\": false,", "\"centre\": false,"), key, "unknown key \"centre\""},
      {replaced("\"center\": false,", ""), key, "missing key \"center\""},
      {replaced("\"brownfield\"", "\"isolation\""), key, "only \"brownfield\""},
      {replaced("icons/64x64.png", "icons/65x65.png"), key, "missing file"},
      {replaced("${PELMORA_IDENTIFIER}", "${PELMORA_NO_SUCH}"), key, "no value for the setting PELMORA_NO_SUCH"},
      {replaced("\"version\"", "\"version\": \"1.0.0\", \"x\""), key, "unknown key \"x\""},
      {base, "not base64!", "config.plugins.updater.pubkey"},
      {base, "aGVsbG8gd29ybGQK", "not a minisign public key"},
      {base.substr(0, base.size() / 2), key, "app.json"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(run(c.config, c.pubkey, out), 0) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << "wanted \"" << c.message << "\", got: " << out;
  }
  fs::remove_all(work);
}

}  // namespace
