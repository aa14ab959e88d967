// The Windows back-end of the application: Win32 message loop and window "main", the WebView2
// web view, the local origin and the command transport.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

#include <WebView2.h>

#include "com.hpp"
#include "local_origin.hpp"
#include "main_thread.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/router.hpp"
#include "shell/services/token.hpp"
#include "web_view_host.hpp"
#include "web_view_startup.hpp"
#include "windows_platform.hpp"

namespace shell::windows_backend {
namespace {

constexpr wchar_t kWindowClass[] = L"PelmoraFormsWindow";

std::vector<std::string> read_command_line() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// A 32-bit icon from the context's RGBA image (rows top to bottom).
HICON make_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < std::size_t(icon.width) * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON result = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return result;
}

class WindowsApp final : public App {
 public:
  WindowsApp(Builder&& builder, AppContext context)
      : App(std::move(builder), std::move(context)),
        router_(this->context().grants),
        origin_(
            this->context().files, random_invoke_key(), [this](CommandCall call) { router_.route(std::move(call)); },
            [](std::function<void()> fn) { on_main_thread(std::move(fn)); }, [this] { return page_source(); }) {
    set_args(read_command_line());
  }

  Result<void> start() {
    init_main_thread();
    platform_ = make_platform(context().config.identifier, [this] { return hwnd_; });
    return init_routes(router_, token_);
  }

  [[noreturn]] void run(RunCallback on_event) override {
    on_event_ = std::move(on_event);
    if (on_event_) on_event_(*this, RunEvent::Ready);
    if (auto r = setup(); !r) setup_failed(r.error());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (on_event_) on_event_(*this, RunEvent::Exit);
    exit(0);
  }

  Platform& platform() override { return *platform_; }
  void post_main(std::function<void()> fn) override { on_main_thread(std::move(fn)); }

  void send_channel(std::uint32_t channel_id, const Json& message) override {
    std::string script = channel_script(channel_id, message);
    on_main_thread([this, script = std::move(script)] {
      if (ICoreWebView2* view = host_ ? host_->view() : nullptr) view->ExecuteScript(widen(script).c_str(), nullptr);
    });
  }

  // Ends at once, from any thread: nothing waits for work still under way (a conversion).
  [[noreturn]] void exit(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
  }

 private:
  // The program has no console: a failure of the set-up is shown before the program ends.
  [[noreturn]] void setup_failed(const std::string& error) {
    show_error_dialog(hwnd_, error);
    fatal("Failed to setup app: " + error);
  }

  Result<void> setup() {
    const WindowConfig* main = startup_window();
    if (!main) return run_setup_hook();
    if (auto r = create_window(*main); !r) return r;
    auto folder = user_data_folder(data_name());
    if (!folder) return err("the local application-data folder is unknown");
#ifdef SHELL_AUTOMATION
    if (const char* port = std::getenv("PELMORA_REMOTE_DEBUGGING_PORT")) {
      auto arguments = remote_debugging_arguments(port);
      if (!arguments) return err("PELMORA_REMOTE_DEBUGGING_PORT is not a port number");
      SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", widen(*arguments).c_str());
    }
#endif
    WebViewPage page;
    page.start_page = start_page(kOrigin, main->url);
    page.scripts = !main->javascript_disabled;
    page.zoom_hotkeys = main->zoom_hotkeys_enabled;
#ifdef SHELL_AUTOMATION
    page.devtools = true;
#endif
    page.focus = main->focus;
    host_ = std::make_unique<WebViewHost>(hwnd_, *folder, origin_, WebViewStartup::system(), std::move(page), [this] {
      if (auto r = run_setup_hook(); !r) setup_failed(r.error());
    });
    host_->start();
    return {};
  }

  Result<void> create_window(const WindowConfig& config) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &WindowsApp::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    icon_ = make_icon(context().window_icon);
    wc.hIcon = icon_;
    wc.hIconSm = icon_;
    if (!RegisterClassExW(&wc)) return err("failed to register the window class: " + win32::last_error_text());

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) style &= ~WS_THICKFRAME;
    if (!config.maximizable) style &= ~WS_MAXIMIZEBOX;
    if (!config.minimizable) style &= ~WS_MINIMIZEBOX;
    if (!config.decorations) style = WS_POPUP | WS_THICKFRAME;
    DWORD ex_style = 0;
    if (config.always_on_top) ex_style |= WS_EX_TOPMOST;
    if (config.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
    const UINT dpi = GetDpiForSystem();
    const SIZE size = outer_size(config, style, ex_style, dpi);
    const std::wstring title = widen(config.title);
    hwnd_ = CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                            size.cy, nullptr, nullptr, wc.hInstance, this);
    if (!hwnd_) return err("failed to create the window: " + win32::last_error_text());
    // The window may open on a monitor whose scale differs from the system's.
    if (const UINT actual = GetDpiForWindow(hwnd_); actual && actual != dpi) {
      const SIZE scaled = outer_size(config, style, ex_style, actual);
      SetWindowPos(hwnd_, nullptr, 0, 0, scaled.cx, scaled.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (icon_) {
      // The task bar and the title bar get copies at their own sizes.
      for (auto [which, cx, cy] : {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON}, std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
        HANDLE sized = CopyImage(icon_, IMAGE_ICON, GetSystemMetricsForDpi(cx, dpi), GetSystemMetricsForDpi(cy, dpi), 0);
        SendMessageW(hwnd_, WM_SETICON, which, reinterpret_cast<LPARAM>(sized ? sized : icon_));
      }
    }
    if (config.visible) {
      ShowWindow(hwnd_, config.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
      UpdateWindow(hwnd_);
      if (config.focus) SetForegroundWindow(hwnd_);
    }
    return {};
  }

  // The outer size whose client area is the configured logical size at `dpi`.
  static SIZE outer_size(const WindowConfig& config, DWORD style, DWORD ex_style, UINT dpi) {
    RECT r{0, 0, MulDiv(static_cast<int>(config.width), static_cast<int>(dpi), 96),
           MulDiv(static_cast<int>(config.height), static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
    return {r.right - r.left, r.bottom - r.top};
  }

  ICoreWebView2Controller* controller() const { return host_ ? host_->controller() : nullptr; }

  std::string page_source() const {
    LPWSTR source = nullptr;
    ICoreWebView2* view = host_ ? host_->view() : nullptr;
    if (!view || FAILED(view->get_Source(&source))) return {};
    return take_co_string(source);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* app = reinterpret_cast<WindowsApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!app) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case WM_SIZE:
        if (auto* controller = app->controller()) {
          controller->put_IsVisible(wparam != SIZE_MINIMIZED);
          app->host_->fit();
        }
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (auto* controller = app->controller()) controller->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        if (auto* controller = app->controller()) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        // The only window: closing it ends the loop and the process, whatever is under way.
        app->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  Router router_;
  LocalOrigin origin_;
  std::unique_ptr<Platform> platform_;
  TokenService token_;
  RunCallback on_event_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  std::unique_ptr<WebViewHost> host_;
};

}  // namespace
}  // namespace shell::windows_backend

namespace shell {

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // Shown as well as returned: the program has no console.
  auto failed = [](std::string text) -> Result<std::unique_ptr<App>> {
    windows_backend::show_error_dialog(nullptr, text);
    return err(std::move(text));
  };
  auto dir = resource_dir();
  if (auto r = apply_webview_runtime_folder(context.config, dir ? std::optional(dir.value()) : std::nullopt); !r)
    return failed(r.error());
  // The web view lives in a single-threaded apartment on the main thread.
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return failed("failed to initialize COM: " + windows_backend::hresult_text(hr));
  auto app = std::make_unique<windows_backend::WindowsApp>(std::move(*this), std::move(context));
  if (auto r = app->start(); !r) return failed(r.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace shell
