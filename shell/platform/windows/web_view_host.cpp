#include "web_view_host.hpp"

#include <utility>

namespace shell::windows_backend {

WebViewHost::WebViewHost(HWND parent, std::wstring user_data_folder, LocalOrigin& origin, WebViewStartup startup,
                         WebViewPage page, std::function<void()> ready, Clock clock)
    : parent_(parent),
      folder_(std::move(user_data_folder)),
      origin_(origin),
      startup_(std::move(startup)),
      page_(std::move(page)),
      ready_(std::move(ready)),
      clock_(std::move(clock)) {}

void WebViewHost::start() {
  create_web_view(parent_, folder_, startup_,
                  [this](ComPtr<ICoreWebView2Environment> env, ComPtr<ICoreWebView2Controller> controller) {
                    if (auto r = attach(std::move(env), std::move(controller)); !r) return startup_.fail(r.error());
                    if (ready_) ready_();
                  });
}

void WebViewHost::fit() {
  if (!controller_ || !parent_) return;
  RECT client{};
  GetClientRect(parent_, &client);
  controller_->put_Bounds(client);
}

Result<void> WebViewHost::attach(ComPtr<ICoreWebView2Environment> env, ComPtr<ICoreWebView2Controller> controller) {
  env_ = std::move(env);
  controller_ = std::move(controller);
  if (HRESULT hr = controller_->get_CoreWebView2(&view_); FAILED(hr) || !view_)
    return err("failed to reach the web view: " + hresult_text(FAILED(hr) ? hr : E_POINTER));
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
    settings->put_IsScriptEnabled(page_.scripts);
    settings->put_IsZoomControlEnabled(page_.zoom_hotkeys);
    settings->put_AreDevToolsEnabled(page_.devtools);
  }
  if (HRESULT hr = origin_.install(view_.Get(), env_.Get()); FAILED(hr))
    return err("failed to serve the local origin: " + hresult_text(hr));
  if (HRESULT hr = install_navigation_policy(view_.Get()); FAILED(hr))
    return err("failed to set the navigation policy: " + hresult_text(hr));
  if (HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(widen(origin_.bridge_script()).c_str(), nullptr);
      FAILED(hr))
    return err("failed to add the bridge script: " + hresult_text(hr));
  fit();
  controller_->put_IsVisible(TRUE);
  if (page_.focus) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  if (HRESULT hr = view_->Navigate(widen(page_.start_page).c_str()); FAILED(hr))
    return err("failed to open the start page: " + hresult_text(hr));
  return {};
}

}  // namespace shell::windows_backend
