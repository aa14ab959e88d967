#pragma once
// Creating the WebView2 environment and controller, with the runtime check. The steps that touch
// the outside (creating the environment, the runtime dialog, ending the set-up) are injectable.
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <WebView2.h>

#include "com.hpp"

namespace shell::windows_backend {

struct WebViewStartup {
  using EnvironmentHandler = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
  // Starts creating the environment with this user-data folder; the handler gets the result.
  std::function<HRESULT(const std::wstring& user_data_folder, EnvironmentHandler* handler)> create_environment;
  // Tells the user that the runtime is missing and where to get it; returns once it is closed.
  std::function<void(HWND owner)> show_runtime_missing;
  // Shows a start-up failure's text in an error dialog; returns once it is closed.
  std::function<void(HWND owner, const std::string& text)> show_error;
  // Runs fn later from the message loop, never inside the caller.
  std::function<void(std::function<void()> fn)> post;
  // Ends the set-up with an error text; never returns in the program.
  std::function<void(const std::string& error)> fail;

  // CreateCoreWebView2EnvironmentWithOptions, the runtime dialog, and a fatal
  // "Failed to setup app: " + error with exit code 101.
  static WebViewStartup system();
};

using WebViewReady = std::function<void(ComPtr<ICoreWebView2Environment>, ComPtr<ICoreWebView2Controller>)>;

// Creates the environment, then a controller whose web view lives in `parent`; `ready` gets both
// on success. A missing runtime shows the runtime dialog first; every failure ends in `fail`.
void create_web_view(HWND parent, const std::wstring& user_data_folder, const WebViewStartup& startup,
                     WebViewReady ready);

// The web view's profile folder: the user's local application-data folder + the identifier.
std::optional<std::wstring> user_data_folder(std::string_view identifier);

// The browser arguments that open the remote-debugging port `port` (decimal, 1 to 65535), or
// nothing for any other text.
std::optional<std::string> remote_debugging_arguments(std::string_view port);

// Shows the runtime-missing dialog: a task dialog whose link opens the runtime's download page in
// the default browser (a message box where task dialogs are unavailable).
void show_runtime_missing_dialog(HWND owner);

inline constexpr std::string_view kRuntimeDownloadUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace shell::windows_backend
