// Start-up on Windows: the WebView2 runtime folder variable is set for the fixed-runtime install
// mode only, in the process environment that the WebView2 loader reads.
#include <gtest/gtest.h>
#include <windows.h>

#include "shell/app.hpp"
#include "windows_support.hpp"

namespace {

using shell::WebviewInstallMode;

std::optional<std::wstring> variable() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", buf, 32768);
  if (!n) return std::nullopt;
  return std::wstring(buf, n);
}

shell::AppConfig config_with(WebviewInstallMode::Kind kind) {
  shell::AppConfig config;
  config.webview_install_mode.kind = kind;
  config.webview_install_mode.fixed_runtime_path = "runtime\\wv \u00e7";
  return config;
}

TEST(WindowsStartup, RuntimeFolderOnlyForTheFixedRuntime) {
  wintest::EnvScope env;
  env.set(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
  auto dir = shell::resource_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, wintest::exe_folder());

  for (auto kind : {WebviewInstallMode::Kind::DownloadBootstrapper, WebviewInstallMode::Kind::EmbedBootstrapper,
                    WebviewInstallMode::Kind::OfflineInstaller, WebviewInstallMode::Kind::Skip}) {
    ASSERT_TRUE(shell::apply_webview_runtime_folder(config_with(kind), *dir).ok());
    EXPECT_EQ(variable(), std::nullopt) << int(kind);
  }
  ASSERT_TRUE(shell::apply_webview_runtime_folder(config_with(WebviewInstallMode::Kind::FixedRuntime), *dir).ok());
  EXPECT_EQ(variable(), (*dir / L"runtime\\wv \u00e7").wstring());
}

}  // namespace
