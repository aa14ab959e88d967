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
  // Ends the program with exit code 101 and `message` on standard error; never returns there.
  std::function<void(const std::string& message)> fail;

  // CreateCoreWebView2EnvironmentWithOptions, the runtime dialog, the error dialog, the main
  // thread's queue, and a fatal failure with the message.
  static WebViewStartup system();
};

using WebViewReady = std::function<void(ComPtr<ICoreWebView2Environment>, ComPtr<ICoreWebView2Controller>)>;

// Creates the environment, then a controller whose web view lives in `parent`; `ready` gets both
// on success. A controller that fails is tried once more from a new environment, except when it
// is in the wrong state (HRESULT_FROM_WIN32(ERROR_INVALID_STATE)). A runtime that is missing or
// was uninstalled shows the runtime dialog, every other failure its text in the error dialog,
// each from the message loop; then `fail` ends the start-up.
void create_web_view(HWND parent, const std::wstring& user_data_folder, const WebViewStartup& startup,
                     WebViewReady ready);

// Tells a failure that ends the program: from the message loop (never inside a WebView2
// handler), the error dialog with `text` over `owner`, then `fail` with `message`.
void report_fatal(const WebViewStartup& startup, HWND owner, const std::string& text, const std::string& message);

// A failure of the start-up: the dialog with `text`, then "Failed to setup app: " + text.
void report_startup_failure(const WebViewStartup& startup, HWND owner, const std::string& text);

// The web view's profile folder: the user's local application-data folder + the identifier.
std::optional<std::wstring> user_data_folder(std::string_view identifier);

// The browser arguments that open the remote-debugging port `port` (decimal, 1 to 65535), or
// nothing for any other text.
std::optional<std::string> remote_debugging_arguments(std::string_view port);

// Shows a failure's text in a message box over `owner`, titled like it.
void show_error_dialog(HWND owner, const std::string& text);

// Shows the runtime-missing dialog: a task dialog whose link opens the runtime's download page in
// the default browser (a message box where task dialogs are unavailable).
void show_runtime_missing_dialog(HWND owner);

inline constexpr std::string_view kRuntimeDownloadUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace shell::windows_backend
