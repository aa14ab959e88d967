#pragma once
// The web view of the window "main": created through WebViewStartup, then set up (settings, the
// local origin, the navigation policy, the bridge script) and sent to the start page once the
// bridge script is registered. When its browser process exits it is replaced by a new one; when
// its page's render process exits or hangs the page is reloaded; calls still waiting get an
// error. More than three such recoveries within a minute end the program with a message.
#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include <WebView2.h>

#include "com.hpp"
#include "local_origin.hpp"
#include "shell/result.hpp"
#include "web_view_startup.hpp"

namespace shell::windows_backend {

// What every new web view of the window gets.
struct WebViewPage {
  std::string start_page;  // the address it opens
  bool scripts = true;
  bool zoom_hotkeys = false;
  bool devtools = false;
  bool focus = true;
};

class WebViewHost {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `ready` runs once, when the first web view has been sent to the start page.
  WebViewHost(HWND parent, std::wstring user_data_folder, LocalOrigin& origin, WebViewStartup startup,
              WebViewPage page, std::function<void()> ready, Clock clock = std::chrono::steady_clock::now);
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts creating the web view (main thread).
  void start();

  ICoreWebView2* view() const { return view_.Get(); }
  ICoreWebView2Controller* controller() const { return controller_.Get(); }
  // Sizes the web view to the parent's client area.
  void fit();

 private:
  Result<void> attach(ComPtr<ICoreWebView2Environment> env, ComPtr<ICoreWebView2Controller> controller);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

  HWND parent_;
  std::wstring folder_;
  LocalOrigin& origin_;
  WebViewStartup startup_;
  WebViewPage page_;
  std::function<void()> ready_;
  Clock clock_;
  bool opened_ = false;  // the first web view has been sent to the start page
  std::deque<std::chrono::steady_clock::time_point> recoveries_;
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
};

}  // namespace shell::windows_backend
