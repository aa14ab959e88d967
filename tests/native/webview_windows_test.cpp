// The WebView2 back-end against fakes of the SDK's interfaces: serving the local origin, the
// command transport with its deferral and caller checks, the navigation policy and the runtime
// check at start-up.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../shell/platform/windows/com.hpp"
#include "../../shell/platform/windows/local_origin.hpp"
#include "../../shell/platform/windows/web_view_startup.hpp"
#include "shell/args.hpp"
#include "shell/router.hpp"
#include "shell/service.hpp"

namespace {

using namespace shell;
using namespace shell::windows_backend;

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

std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  char buf[4096];
  ULONG n = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
  return out;
}

ComPtr<IStream> stream_of(const std::string& s) {
  ComPtr<IStream> p;
  p.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(s.data()), static_cast<UINT>(s.size())));
  return p;
}

struct FakeResponse : Fake<ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string reason, headers, body;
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

struct FakeEnvironment : Fake<ICoreWebView2Environment> {
  HRESULT controller_result = E_FAIL;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    return h->Invoke(controller_result, nullptr);
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto r = make<FakeResponse>();
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    r->body = read_stream(content);
    *out = r.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

struct FakeIterator : Fake<ICoreWebView2HttpHeadersCollectionIterator> {
  std::vector<std::pair<std::string, std::string>> items;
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
  std::vector<std::pair<std::string, std::string>> items;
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
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override { *u = co_string(widen(uri)); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* m) override { *m = co_string(widen(method)); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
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

// A small table with one file of each kind the front-end has; stored uncompressed.
class FixtureFiles final : public FileTable {
 public:
  std::map<std::string, std::string, std::less<>> files{
      {"/index.html", "<html>sign-in</html>"},
      {"/docs/index.html", "<html>documents</html>"},
      {"/docs/index.txt", "page data"},
      {"/404.html", "<html>not found</html>"},
      {"/_next/static/css/app.css", "body{}"},
      {"/_next/static/chunks/main.js", "let a=1"},
      {"/_next/static/media/font.woff2", std::string("wOF2\0\1", 6)},
      {"/logos/DevelopedBy.svg", "<svg/>"},
  };
  std::optional<Bytes> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
};

// The main thread's queue, run by the test.
struct MainQueue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  void post(std::function<void()> fn) {
    std::lock_guard lock(m);
    jobs.push_back(std::move(fn));
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(m);
        if (jobs.empty()) return;
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      fn();
    }
  }
};

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// A service that answers "plugin:echo|ping" from a worker thread with its arguments.
class EchoService final : public Service {
 public:
  std::atomic<int> calls{0};
  std::string_view name() const override { return "echo"; }
  void call(std::string_view, CommandCall call) override {
    ++calls;
    std::thread([call = std::move(call)] {
      if (auto* bytes = std::get_if<Bytes>(&call.args)) {
        call.resolve_bytes(*bytes);
      } else {
        auto a = arg_optional_json(call, "a");
        call.resolve(Json{{"echo", a && *a ? **a : Json()}});
      }
    }).join();
  }
};

ResolvedGrants echo_grants() {
  ResolvedGrants g;
  GrantEntry local;
  local.windows = {"main"};
  g.allowed["plugin:echo|ping"] = {local};
  return g;
}

class LocalOriginTest : public ::testing::Test {
 protected:
  LocalOriginTest()
      : grants_(echo_grants()),
        router_(grants_),
        origin_(&files_, kKey, [this](CommandCall call) { router_.route(std::move(call)); },
                [this](std::function<void()> fn) { queue_.post(std::move(fn)); }, [this] { return page_; }) {
    router_.add_service(echo_);
  }

  ComPtr<FakeResourceArgs> request(const std::string& uri, const std::string& method = "GET",
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   const std::string& body = "") {
    auto args = make<FakeResourceArgs>();
    args->request->uri = uri;
    args->request->method = method;
    args->request->body = body;
    args->request->headers->items = std::move(headers);
    EXPECT_EQ(origin_.handle(env_.Get(), args.Get()), S_OK);
    return args;
  }

  // A command call as the bridge script sends it from the top frame of the local origin.
  ComPtr<FakeResourceArgs> ipc(const std::string& command, const std::string& body,
                               std::vector<std::pair<std::string, std::string>> extra = {},
                               const std::string& type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", type}, {"Pelmora-Command", command}, {"Pelmora-Invoke-Key", kKey},
        {"Origin", "http://pelmora.localhost"}, {"Referer", "http://pelmora.localhost/docs/"}};
    for (auto& [name, value] : extra) {
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      if (!value.empty()) headers.emplace_back(name, value);
    }
    return request("http://pelmora.localhost/__pelmora_ipc__", "POST", std::move(headers), body);
  }

  FixtureFiles files_;
  ResolvedGrants grants_;
  Router router_;
  EchoService echo_;
  MainQueue queue_;
  std::string page_ = "http://pelmora.localhost/docs/";
  LocalOrigin origin_;
  ComPtr<FakeEnvironment> env_ = make<FakeEnvironment>();
};

TEST_F(LocalOriginTest, ServesEachKindOfKeyWithTheSharedRules) {
  struct Case {
    const char* uri;
    const char* method;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"http://pelmora.localhost/", "GET", 200, "text/html", "<html>sign-in</html>"},
      {"http://pelmora.localhost/docs", "GET", 200, "text/html", "<html>documents</html>"},
      {"http://pelmora.localhost/docs/?x=1", "GET", 200, "text/html", "<html>documents</html>"},
      {"http://pelmora.localhost/docs/index.txt?_rsc=abc", "GET", 200, "text/plain", "page data"},
      {"http://pelmora.localhost/404", "GET", 200, "text/html", "<html>not found</html>"},
      {"http://pelmora.localhost/no/such/page", "GET", 200, "text/html", "<html>sign-in</html>"},
      {"http://pelmora.localhost/_next/static/css/app.css", "GET", 200, "text/css", "body{}"},
      {"http://pelmora.localhost/_next/static/chunks/main.js", "GET", 200, "text/javascript", "let a=1"},
      {"http://pelmora.localhost/_next/static/media/font.woff2", "GET", 200, "application/font-woff", "wOF2"},
      {"http://pelmora.localhost/logos/DevelopedBy.svg", "GET", 200, "image/svg+xml", "<svg/>"},
      {"http://pelmora.localhost/docs/", "HEAD", 200, "text/html", ""},
      {"http://pelmora.localhost/", "PUT", 405, "text/plain", "method not allowed"},
      {"http://pelmora.localhost.elsewhere.example/", "GET", 404, "text/plain", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    auto args = request(c.uri, c.method);
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, c.status);
    EXPECT_EQ(args->response->header("Content-Type"), c.type);
    EXPECT_EQ(args->response->header("Cache-Control"), "no-store");
    EXPECT_EQ(args->response->body.substr(0, std::string(c.body).size()), c.body);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(args->response->body, "");
    }
    EXPECT_FALSE(args->deferral);
  }
}

TEST_F(LocalOriginTest, ACallFromTheLocalTopFrameIsAnsweredThroughItsDeferral) {
  auto args = ipc("plugin%3Aecho%7Cping", R"({"a":[1,2,3]})");
  // Nothing is answered inside the handler: the reply waits for the main thread.
  ASSERT_TRUE(args->deferral);
  EXPECT_FALSE(args->response);
  EXPECT_EQ(echo_.calls, 1);
  queue_.run();
  ASSERT_TRUE(args->response);
  EXPECT_EQ(args->deferral->completed, 1);
  EXPECT_EQ(args->response->status, 200);
  EXPECT_EQ(args->response->header("Pelmora-Reply"), "json");
  EXPECT_EQ(args->response->header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(args->response->body), Json::parse(R"({"echo":[1,2,3]})"));

  // Raw bytes both ways, including bytes that are not text.
  const std::string raw("\x00\xff\x25PDF", 6);
  auto bytes = ipc("plugin:echo|ping", raw, {}, "application/octet-stream");
  queue_.run();
  ASSERT_TRUE(bytes->response);
  EXPECT_EQ(bytes->deferral->completed, 1);
  EXPECT_EQ(bytes->response->header("Pelmora-Reply"), "bytes");
  EXPECT_EQ(bytes->response->body, raw);

  // A name the program does not know is refused by the router, still through the deferral.
  auto unknown = ipc("nope", "{}");
  queue_.run();
  ASSERT_TRUE(unknown->response);
  EXPECT_EQ(unknown->response->header("Pelmora-Reply"), "error");
  EXPECT_EQ(Json::parse(unknown->response->body), "Command nope not found");
}

TEST_F(LocalOriginTest, RefusesCallersThatAreNotTheLocalTopFrame) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string page;
    int status;          // the transport's refusal, or 200 for a refusal by the access check
  };
  const Case cases[] = {
      {"no key", {{"Pelmora-Invoke-Key", ""}}, "http://pelmora.localhost/", 403},
      {"a wrong key", {{"Pelmora-Invoke-Key", "guess"}}, "http://pelmora.localhost/", 403},
      {"another origin", {{"Origin", "https://elsewhere.example"}}, "http://pelmora.localhost/", 200},
      {"a look-alike origin", {{"Origin", "http://pelmora.localhost.elsewhere.example"}},
       "http://pelmora.localhost/", 200},
      {"a foreign frame without Origin", {{"Origin", ""}, {"Referer", "https://elsewhere.example/frame"}},
       "http://pelmora.localhost/", 200},
      {"a top document off the origin", {}, "https://elsewhere.example/", 200},
      {"a malformed command name", {{"Pelmora-Command", "plugin%3"}}, "http://pelmora.localhost/", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page_ = c.page;
    const int before = echo_.calls;
    auto args = ipc("plugin:echo|ping", "{}", c.headers);
    queue_.run();
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, c.status);
    EXPECT_EQ(echo_.calls, before);
    if (c.status == 200) {
      EXPECT_EQ(args->response->header("Pelmora-Reply"), "error");
      EXPECT_EQ(Json::parse(args->response->body), "Command plugin:echo|ping not allowed by ACL");
      EXPECT_EQ(args->deferral->completed, 1);
    }
  }
  // Arguments that are not JSON, or that did not arrive, never reach the router.
  page_ = "http://pelmora.localhost/";
  for (const char* body : {"{not json", ""}) {
    auto bad = ipc("plugin:echo|ping", body);
    ASSERT_TRUE(bad->response);
    EXPECT_EQ(bad->response->status, 400);
    EXPECT_NE(bad->response->body, "");
  }
  EXPECT_EQ(echo_.calls, 0);
}

TEST(NavigationPolicy, KeepsTheWebViewOnTheLocalOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"http://pelmora.localhost/", true},
      {"http://pelmora.localhost/docs/?x#y", true},
      {"about:blank", true},
      {"https://pelmora.localhost/", false},
      {"http://pelmora.localhost.elsewhere.example/", false},
      {"http://pelmora.localhost@elsewhere.example/", false},
      {"http://localhost/", false},
      {"https://elsewhere.example/", false},
      {"file:///C:/Windows/win.ini", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) {
    SCOPED_TRACE(uri);
    auto args = make<FakeNavigationArgs>();
    args->uri = uri;
    EXPECT_EQ(on_navigation_starting(args.Get()), S_OK);
    EXPECT_EQ(args->cancel, allowed ? FALSE : TRUE);
  }
  auto window = make<FakeNewWindowArgs>();
  EXPECT_EQ(on_new_window_requested(window.Get()), S_OK);
  EXPECT_TRUE(window->handled);
  ComPtr<ICoreWebView2> opened;
  window->get_NewWindow(&opened);
  EXPECT_FALSE(opened);
}

// The start-up steps with the environment's creation, the dialog and the end of set-up replaced.
struct StartupRecord {
  int dialogs = 0;
  std::vector<std::string> failures;
  int ready = 0;
};

WebViewStartup scripted(StartupRecord& record, std::function<HRESULT(WebViewStartup::EnvironmentHandler*)> create) {
  WebViewStartup s;
  s.create_environment = [create](const std::wstring&, WebViewStartup::EnvironmentHandler* h) { return create(h); };
  s.show_runtime_missing = [&record](HWND) { ++record.dialogs; };
  s.fail = [&record](const std::string& error) { record.failures.push_back(error); };
  return s;
}

TEST(WebViewStartup, EachFailureEndsTheSetUpWithItsText) {
  const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto env = make<FakeEnvironment>();
  struct Case {
    const char* what;
    std::function<HRESULT(WebViewStartup::EnvironmentHandler*)> create;
    int dialogs;
    const char* failure;
  };
  const Case cases[] = {
      {"no runtime, told at once", [&](auto*) { return missing; }, 1, "the WebView2 runtime was not found: "},
      {"no runtime, told by the completion", [&](auto* h) { return h->Invoke(missing, nullptr); }, 1,
       "the WebView2 runtime was not found: "},
      {"the environment refused", [&](auto*) { return E_ACCESSDENIED; }, 0,
       "failed to create the WebView2 environment: "},
      {"the environment failed later", [&](auto* h) { return h->Invoke(E_UNEXPECTED, nullptr); }, 0,
       "failed to create the WebView2 environment: "},
      {"the controller failed", [&](auto* h) { return h->Invoke(S_OK, env.Get()); }, 0,
       "failed to create the WebView2 controller: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartupRecord record;
    create_web_view(nullptr, L"C:\\profile", scripted(record, c.create), [&](auto, auto) { ++record.ready; });
    EXPECT_EQ(record.dialogs, c.dialogs);
    ASSERT_EQ(record.failures.size(), 1u);
    EXPECT_EQ(record.failures[0].rfind(c.failure, 0), 0u) << record.failures[0];
    // The error's number travels with it.
    EXPECT_NE(record.failures[0].find("0x8"), std::string::npos) << record.failures[0];
    EXPECT_EQ(record.ready, 0);
  }
}

TEST(WebViewStartup, AMissingRuntimeShowsTheDialogThenExitsWith101) {
  auto run = [] {
    WebViewStartup s = WebViewStartup::system();
    s.create_environment = [](const std::wstring&, WebViewStartup::EnvironmentHandler*) {
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    };
    s.show_runtime_missing = [](HWND) {
      std::fputs("runtime dialog closed\n", stderr);
      std::fflush(stderr);
    };
    create_web_view(nullptr, L"C:\\profile", s, [](auto, auto) {});
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101),
              "runtime dialog closed\\s.*\\s.*Failed to setup app: the WebView2 runtime was not found");
}

TEST(WebViewStartup, TheProfileFolderAndTheDebuggingPort) {
  auto folder = user_data_folder("com.example.app");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->ends_with(L"\\com.example.app")) << narrow(*folder);
  EXPECT_NE(folder->find(L":\\"), std::wstring::npos) << narrow(*folder);

  EXPECT_EQ(remote_debugging_arguments("9222"), "--remote-debugging-port=9222");
  for (const char* bad : {"", "0", "65536", "92x2", "-1", " 9222", "9222 --foo"})
    EXPECT_EQ(remote_debugging_arguments(bad), std::nullopt) << bad;
}

}  // namespace
