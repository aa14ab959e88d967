#include "web_view_startup.hpp"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <charconv>
#include <memory>
#include <utility>

#include "main_thread.hpp"
#include "modal.hpp"
#include "shell/app.hpp"

namespace shell::windows_backend {
namespace {

// The loader answers "file not found" when no runtime is installed, and "product uninstalled"
// when the version an environment depends on was uninstalled.
bool runtime_missing(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
}

void tell_runtime_missing(const WebViewStartup& startup, HWND owner, HRESULT hr) {
  startup.post([startup, owner, hr] {
    if (startup.show_runtime_missing) startup.show_runtime_missing(owner);
    startup.fail("Failed to setup app: the WebView2 runtime was not found: " + hresult_text(hr));
  });
}

// One start of the web view: an environment, then a controller in it. A controller that fails
// is tried once more from a new environment (a runtime update may have removed the version the
// first one used), except in the wrong state, which a new environment does not change.
struct Creation : std::enable_shared_from_this<Creation> {
  HWND parent;
  std::wstring folder;
  WebViewStartup startup;
  WebViewReady ready;
  int environments = 0;

  void environment() {
    ++environments;
    auto self = shared_from_this();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [self](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
          if (FAILED(result) || !created) self->environment_failed(FAILED(result) ? result : E_POINTER);
          else self->controller(ComPtr<ICoreWebView2Environment>(created));
          return S_OK;
        });
    if (HRESULT hr = startup.create_environment(folder, handler.Get()); FAILED(hr)) environment_failed(hr);
  }

  void controller(ComPtr<ICoreWebView2Environment> env) {
    auto self = shared_from_this();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [self, env](HRESULT result, ICoreWebView2Controller* created) -> HRESULT {
          if (FAILED(result) || !created) self->controller_failed(FAILED(result) ? result : E_POINTER);
          else self->ready(env, ComPtr<ICoreWebView2Controller>(created));
          return S_OK;
        });
    if (HRESULT hr = env->CreateCoreWebView2Controller(parent, handler.Get()); FAILED(hr)) controller_failed(hr);
  }

  void environment_failed(HRESULT hr) {
    if (runtime_missing(hr)) return tell_runtime_missing(startup, parent, hr);
    report_startup_failure(startup, parent,
                           "failed to create the WebView2 environment in " + narrow(folder) + ": " + hresult_text(hr));
  }

  void controller_failed(HRESULT hr) {
    if (hr != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && environments < 2) return environment();
    if (runtime_missing(hr)) return tell_runtime_missing(startup, parent, hr);
    report_startup_failure(startup, parent, "failed to create the WebView2 controller: " + hresult_text(hr));
  }
};

}  // namespace

WebViewStartup WebViewStartup::system() {
  WebViewStartup s;
  s.create_environment = [](const std::wstring& folder, EnvironmentHandler* handler) {
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr, handler);
  };
  s.show_runtime_missing = show_runtime_missing_dialog;
  s.show_error = show_error_dialog;
  s.post = [](std::function<void()> fn) { on_main_thread(std::move(fn)); };
  s.fail = [](const std::string& message) { fatal(message); };
  return s;
}

void create_web_view(HWND parent, const std::wstring& folder, const WebViewStartup& startup, WebViewReady ready) {
  auto creation = std::make_shared<Creation>();
  creation->parent = parent;
  creation->folder = folder;
  creation->startup = startup;
  creation->ready = std::move(ready);
  creation->environment();
}

void report_fatal(const WebViewStartup& startup, HWND owner, const std::string& text, const std::string& message) {
  startup.post([startup, owner, text, message] {
    if (startup.show_error) startup.show_error(owner, text);
    startup.fail(message);
  });
}

void report_startup_failure(const WebViewStartup& startup, HWND owner, const std::string& text) {
  report_fatal(startup, owner, text, "Failed to setup app: " + text);
}

std::optional<std::wstring> user_data_folder(std::string_view identifier) {
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)) || !base) {
    CoTaskMemFree(base);
    return std::nullopt;
  }
  std::wstring folder = std::wstring(base) + L"\\" + widen(identifier);
  CoTaskMemFree(base);
  return folder;
}

std::optional<std::string> remote_debugging_arguments(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return "--remote-debugging-port=" + std::to_string(value);
}

void show_error_dialog(HWND owner, const std::string& text) {
  if (!enter_modal("error dialog", owner)) return;
  // Titled like the window it belongs to.
  wchar_t title[256] = L"Error";
  if (owner) GetWindowTextW(owner, title, 256);
  if (!*title) lstrcpyW(title, L"Error");
  MessageBoxW(owner, widen(text).c_str(), title, MB_ICONERROR | MB_OK | MB_SETFOREGROUND);
}

void show_runtime_missing_dialog(HWND owner) {
  if (!enter_modal("runtime dialog", owner)) return;
  const std::wstring url = widen(kRuntimeDownloadUrl);
  const std::wstring title = L"Microsoft Edge WebView2 Runtime not found";
  const std::wstring text =
      L"The Microsoft Edge WebView2 Runtime, which this program needs to show its window, was not found on "
      L"this computer. Install it and start the program again.";
  const std::wstring link = L"<a href=\"" + url + L"\">Download the WebView2 Runtime</a>";

  using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  HMODULE comctl = LoadLibraryW(L"comctl32.dll");
  auto task_dialog = comctl ? reinterpret_cast<TaskDialogIndirectFn>(
                                  reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")))
                            : nullptr;
  if (task_dialog) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.cxWidth = 260;
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = title.c_str();
    config.pszContent = text.c_str();
    config.pszFooter = link.c_str();
    config.pszFooterIcon = TD_INFORMATION_ICON;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&url);
    config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR data) -> HRESULT {
      // Only the dialog's own link is opened.
      if (notification == TDN_HYPERLINK_CLICKED && lparam &&
          std::wstring_view(reinterpret_cast<LPCWSTR>(lparam)) == *reinterpret_cast<const std::wstring*>(data))
        ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr, SW_SHOWNORMAL);
      return S_OK;
    };
    if (SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr))) return;
  }
  // Without task dialogs: a message box that offers to open the page.
  const std::wstring message = title + L".\n\n" + text + L"\n\nOpen the download page (" + url + L") now?";
  if (MessageBoxW(owner, message.c_str(), L"Error", MB_ICONERROR | MB_YESNO) == IDYES)
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace shell::windows_backend
