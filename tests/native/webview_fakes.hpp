#pragma once
// Fakes of the WebView2 SDK's interfaces, behaving as its reference describes: completion
// handlers run later from the message loop (never inside the call that started them), every
// handler is invoked with the handler depth raised, and requests carry the headers a page's
// fetch sends. The tests run the loop themselves.
#include <windows.h>

#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <WebView2.h>

#include "../../shell/platform/windows/com.hpp"

namespace wv2fake {

using shell::windows_backend::co_string;
using shell::windows_backend::ComPtr;
using shell::windows_backend::narrow;
using shell::windows_backend::widen;

// How many WebView2 handlers are running right now (the fakes raise it around each one). The
// runtime forbids modal UI and nested message loops while it is above 0.
inline int handler_depth = 0;

template <class H, class... A>
HRESULT invoke(H* handler, A... a) {
  if (!handler) return S_OK;
  ++handler_depth;
  const HRESULT hr = handler->Invoke(a...);
  --handler_depth;
  return hr;
}

// The UI thread's message loop as a test runs it: jobs posted from any thread, run in order.
struct Loop {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  void post(std::function<void()> fn) {
    std::lock_guard lock(m);
    jobs.push_back(std::move(fn));
  }
  // Runs jobs until none is left (also those the jobs post); how many ran.
  int run() {
    int ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(m);
        if (jobs.empty()) return ran;
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      fn();
      ++ran;
    }
  }
  bool idle() {
    std::lock_guard lock(m);
    return jobs.empty();
  }
};

// IUnknown for the fakes: reference counted, answers every interface with itself.
template <class I>
class Fake : public I {
 public:
  virtual ~Fake() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
};

// Hands a reference out through a COM out-parameter.
template <class T, class I>
HRESULT hand_out(const ComPtr<T>& p, I** out) {
  *out = p.Get();
  if (*out) (*out)->AddRef();
  return S_OK;
}

template <class T, class... A>
ComPtr<T> make(A&&... a) {
  ComPtr<T> p;
  p.Attach(new T(std::forward<A>(a)...));
  return p;
}

inline std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  char buf[4096];
  ULONG n = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
  return out;
}

inline ComPtr<IStream> stream_of(const std::string& s) {
  ComPtr<IStream> p;
  p.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(s.data()), static_cast<UINT>(s.size())));
  return p;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// "SCHEME://HOST" of an address.
inline std::string origin_of(const std::string& page) {
  const auto host = page.find("://");
  return host == std::string::npos ? std::string() : page.substr(0, page.find('/', host + 3));
}

// The headers that a request made by the page at `page` carries when the handler sees it: those
// its script set, the Referer, and on a POST the page's Origin; a GET carries no Origin. The
// network stack adds its own later (the reference says the request may lack them).
inline Headers fetch_headers(const std::string& method, const std::string& page, Headers set = {}) {
  Headers h = std::move(set);
  if (method == "POST") h.emplace_back("Origin", origin_of(page));
  h.emplace_back("Referer", page);
  return h;
}

struct FakeResponse : Fake<ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string reason, headers, body;
  ComPtr<IStream> content;
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* s) override { *s = status; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int s) override { status = s; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* r) override { *r = co_string(widen(reason)); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR r) override { reason = narrow(r); return S_OK; }
  // One header's value from the "Name: value\r\n" block, or "" when absent.
  std::string header(const std::string& name) const {
    for (std::size_t at = 0; at < headers.size();) {
      std::size_t end = headers.find("\r\n", at);
      if (end == std::string::npos) end = headers.size();
      const std::string line = headers.substr(at, end - at);
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
      at = end + 2;
    }
    return "";
  }
};

struct FakeIterator : Fake<ICoreWebView2HttpHeadersCollectionIterator> {
  Headers items;
  std::size_t at = 0;
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (at >= items.size()) return E_FAIL;
    *name = co_string(widen(items[at].first));
    *value = co_string(widen(items[at].second));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override { *has = at < items.size(); return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override { *has = ++at < items.size(); return S_OK; }
};

struct FakeHeaders : Fake<ICoreWebView2HttpRequestHeaders> {
  Headers items;
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    auto it = make<FakeIterator>();
    it->items = items;
    *out = it.Detach();
    return S_OK;
  }
};

struct FakeRequest : Fake<ICoreWebView2WebResourceRequest> {
  std::string uri, method = "GET", body;
  ComPtr<FakeHeaders> headers = make<FakeHeaders>();
  ComPtr<IStream> content;  // when set, the body stream handed out as it is (a runtime's own)
  int content_reads = 0;    // how often the body stream was asked for
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override { *u = co_string(widen(uri)); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* m) override { *m = co_string(widen(method)); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    ++content_reads;
    if (content) return hand_out(content, out);
    *out = body.empty() ? nullptr : stream_of(body).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    return hand_out(headers, out);
  }
};

struct FakeDeferral : Fake<ICoreWebView2Deferral> {
  int completed = 0;
  HRESULT STDMETHODCALLTYPE Complete() override { ++completed; return S_OK; }
};

struct FakeResourceArgs : Fake<ICoreWebView2WebResourceRequestedEventArgs> {
  ComPtr<FakeRequest> request = make<FakeRequest>();
  ComPtr<FakeResponse> response;
  ComPtr<FakeDeferral> deferral;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return hand_out(request, out);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    response = static_cast<FakeResponse*>(r);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    deferral = make<FakeDeferral>();
    return hand_out(deferral, out);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* c) override {
    *c = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
    return S_OK;
  }
};

struct FakeNavigationArgs : Fake<ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override { *u = co_string(widen(uri)); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* b) override { *b = FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* b) override { *b = FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* c) override { *c = cancel; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override { cancel = c; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { *id = 1; return S_OK; }
};

struct FakeNewWindowArgs : Fake<ICoreWebView2NewWindowRequestedEventArgs> {
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override { *u = co_string(L"https://elsewhere.example/"); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** w) override { *w = nullptr; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override { handled = h; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* h) override { *h = handled; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* b) override { *b = TRUE; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
};

struct FakeProcessFailedArgs : Fake<ICoreWebView2ProcessFailedEventArgs> {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* k) override { *k = kind; return S_OK; }
};

// ICoreWebView2 with every member answering E_NOTIMPL; fakes override what the code uses.
struct StubWebView : Fake<ICoreWebView2> {
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }
};

// ICoreWebView2Controller with every member answering E_NOTIMPL; fakes override what the code uses.
struct StubController : Fake<ICoreWebView2Controller> {
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) override { return E_NOTIMPL; }
};

// ICoreWebView2Settings with every member answering E_NOTIMPL; fakes override what the code uses.
struct StubSettings : Fake<ICoreWebView2Settings> {
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
};

struct FakeSettings : StubSettings {
  BOOL scripts = TRUE, zoom = TRUE, devtools = TRUE;
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { scripts = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { zoom = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { devtools = v; return S_OK; }
};

// A web view: its events are raised by the test; after Close (or a browser-process exit) its
// handlers are released and its methods fail, as the reference says.
struct FakeWebView : StubWebView {
  explicit FakeWebView(Loop& l) : loop(&l) {}
  Loop* loop;
  ComPtr<FakeSettings> settings = make<FakeSettings>();
  std::string source;
  HRESULT script_result = S_OK;  // what the completion of AddScriptToExecuteOnDocumentCreated reports
  std::vector<std::string> scripts;
  bool scripts_ready = false;  // every added script has been registered
  struct Navigation {
    std::string uri;
    bool scripts_ready;
  };
  std::vector<Navigation> navigations;
  int reloads = 0;
  bool closed = false;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_request;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> on_process_failed;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;

  static HRESULT gone() { return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }
  template <class H>
  HRESULT keep(ComPtr<H>& slot, H* handler, EventRegistrationToken* token) {
    if (closed) return gone();
    slot = handler;
    token->value = 1;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override { return hand_out(settings, out); }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { *uri = co_string(widen(source)); return S_OK; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (closed) return gone();
    navigations.push_back({narrow(uri), scripts_ready});
    source = narrow(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (closed) return gone();
    ++reloads;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    return closed ? gone() : S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (closed) return gone();
    scripts.push_back(narrow(script));
    scripts_ready = false;
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    ComPtr<FakeWebView> self(this);
    loop->post([self, h] {
      self->scripts_ready = SUCCEEDED(self->script_result);
      invoke(h.Get(), self->script_result, static_cast<LPCWSTR>(L"script-1"));
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return closed ? gone() : S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(on_request, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* t) override {
    return keep(on_process_failed, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(on_navigation, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return keep(on_navigation, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(on_new_window, h, t);
  }

  void close() {
    closed = true;
    on_request.Reset();
    on_process_failed.Reset();
    on_navigation.Reset();
    on_new_window.Reset();
  }

  // Raises WebResourceRequested as the runtime does.
  HRESULT request(ICoreWebView2WebResourceRequestedEventArgs* args) {
    return invoke(on_request.Get(), static_cast<ICoreWebView2*>(this), args);
  }
  // Raises ProcessFailed; a browser process that exited leaves the web view closed.
  void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto args = make<FakeProcessFailedArgs>();
    args->kind = kind;
    ComPtr<ICoreWebView2ProcessFailedEventHandler> h = on_process_failed;
    invoke(h.Get(), static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.Get()));
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) close();
  }
};

struct FakeController : StubController {
  explicit FakeController(Loop& loop) : view(make<FakeWebView>(loop)) {}
  ComPtr<FakeWebView> view;
  bool visible = false, closed = false;
  RECT bounds{};
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override { return hand_out(view, out); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override { visible = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override { bounds = b; return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    view->close();
    return S_OK;
  }
};

// An environment: each controller it creates arrives later through the loop.
struct FakeEnvironment : Fake<ICoreWebView2Environment> {
  explicit FakeEnvironment(Loop& l) : loop(&l) {}
  Loop* loop;
  bool read_content = true;          // responses read their streams at once (else keep them)
  HRESULT call_result = S_OK;        // what CreateCoreWebView2Controller returns
  HRESULT controller_result = S_OK;  // what its completion reports
  HRESULT script_result = S_OK;      // what the script registrations of its web views report
  std::vector<ComPtr<FakeController>> controllers;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (FAILED(call_result)) return call_result;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    ComPtr<FakeController> made;
    if (SUCCEEDED(controller_result)) {
      controllers.push_back(made = make<FakeController>(*loop));
      made->view->script_result = script_result;
    }
    loop->post([h, made, result = controller_result] {
      invoke(h.Get(), result, static_cast<ICoreWebView2Controller*>(made.Get()));
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto r = make<FakeResponse>();
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    if (read_content) r->body = read_stream(content);
    else r->content = content;
    *out = r.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

}  // namespace wv2fake
