#include "web_view_host.hpp"

#include <utility>

namespace shell::windows_backend {
namespace {

// At most this many recoveries within the window; one more ends the program.
constexpr std::size_t kRecoveries = 3;
constexpr auto kRecoveryWindow = std::chrono::minutes(1);

const char* failure_text(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return "the web view's browser process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "the page's render process ended";
    default:
      return "the page stopped responding";
  }
}

}  // namespace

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
                    if (auto r = attach(std::move(env), std::move(controller)); !r)
                      report_startup_failure(startup_, parent_, r.error());
                  });
}

void WebViewHost::fit() {
  if (!controller_ || !parent_) return;
  RECT client{};
  GetClientRect(parent_, &client);
  controller_->put_Bounds(client);
}

// Runs in the controller's completion handler: nothing here waits or opens a dialog.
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
  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [this](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        startup_.post([this, from = ComPtr<ICoreWebView2>(sender), kind] {
          if (from.Get() == view_.Get()) process_failed(kind);
        });
        return S_OK;
      });
  EventRegistrationToken token{};
  if (HRESULT hr = view_->add_ProcessFailed(failed.Get(), &token); FAILED(hr))
    return err("failed to watch the web view's processes: " + hresult_text(hr));
  fit();
  controller_->put_IsVisible(TRUE);
  if (page_.focus) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  // The bridge is there only once its registration has completed: the start page waits for it.
  auto registered = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [this, view = view_](HRESULT result, LPCWSTR) -> HRESULT {
        if (view.Get() != view_.Get()) return S_OK;  // replaced meanwhile
        if (FAILED(result)) {
          report_startup_failure(startup_, parent_, "failed to add the bridge script: " + hresult_text(result));
        } else if (HRESULT hr = view_->Navigate(widen(page_.start_page).c_str()); FAILED(hr)) {
          report_startup_failure(startup_, parent_, "failed to open the start page: " + hresult_text(hr));
        } else if (!opened_) {
          opened_ = true;
          if (ready_) startup_.post(ready_);
        }
        return S_OK;
      });
  if (HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(widen(origin_.bridge_script()).c_str(), registered.Get());
      FAILED(hr))
    return err("failed to add the bridge script: " + hresult_text(hr));
  return {};
}

// From the message loop. A browser process that exited leaves the web view closed: a new
// environment and controller take its place. A render process that exited or hangs gets the
// page reloaded. The runtime recovers from the other failures by itself.
void WebViewHost::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
    return;
  const std::string what = failure_text(kind);
  origin_.fail_pending(what + " before the call was answered");
  const auto now = clock_();
  while (!recoveries_.empty() && now - recoveries_.front() >= kRecoveryWindow) recoveries_.pop_front();
  if (recoveries_.size() >= kRecoveries) {
    const std::string text = "The web view failed " + std::to_string(recoveries_.size() + 1) +
                             " times within a minute (" + what + "); the program ends.";
    return report_fatal(startup_, parent_, text, text);
  }
  recoveries_.push_back(now);
  if (!browser) {
    view_->Reload();
    return;
  }
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  env_.Reset();
  start();
}

}  // namespace shell::windows_backend
