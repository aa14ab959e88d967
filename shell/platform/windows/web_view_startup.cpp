#include "web_view_startup.hpp"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <charconv>
#include <memory>

#include "modal.hpp"
#include "shell/app.hpp"

namespace shell::windows_backend {
namespace {

// The loader answers "file not found" when no runtime is installed.
bool runtime_missing(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

void fail_environment(const WebViewStartup& startup, HWND owner, HRESULT hr) {
  if (runtime_missing(hr)) {
    if (startup.show_runtime_missing) startup.show_runtime_missing(owner);
    startup.fail("the WebView2 runtime was not found: " + hresult_text(hr));
  } else {
    startup.fail("failed to create the WebView2 environment: " + hresult_text(hr));
  }
}

}  // namespace

WebViewStartup WebViewStartup::system() {
  WebViewStartup s;
  s.create_environment = [](const std::wstring& folder, EnvironmentHandler* handler) {
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr, handler);
  };
  s.show_runtime_missing = show_runtime_missing_dialog;
  s.fail = [](const std::string& error) { fatal("Failed to setup app: " + error); };
  return s;
}

void create_web_view(HWND parent, const std::wstring& folder, const WebViewStartup& startup, WebViewReady ready) {
  auto shared = std::make_shared<WebViewReady>(std::move(ready));
  auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                     ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [parent, startup, shared](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
        if (FAILED(result) || !created) {
          fail_environment(startup, parent, FAILED(result) ? result : E_POINTER);
          return S_OK;
        }
        ComPtr<ICoreWebView2Environment> env(created);
        auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                          ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [startup, shared, env](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(result) || !controller) {
                startup.fail("failed to create the WebView2 controller: " +
                             hresult_text(FAILED(result) ? result : E_POINTER));
                return S_OK;
              }
              (*shared)(env, ComPtr<ICoreWebView2Controller>(controller));
              return S_OK;
            });
        if (HRESULT hr = env->CreateCoreWebView2Controller(parent, on_controller.Get()); FAILED(hr))
          startup.fail("failed to create the WebView2 controller: " + hresult_text(hr));
        return S_OK;
      });
  if (HRESULT hr = startup.create_environment(folder, on_environment.Get()); FAILED(hr))
    fail_environment(startup, parent, hr);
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
