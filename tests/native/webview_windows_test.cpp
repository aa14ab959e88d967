// The WebView2 back-end against fakes of the SDK's interfaces (webview_fakes.hpp): serving the
// local origin, the command transport with its deferral and caller checks, the navigation
// policy, creating the web view at start-up, and bringing it back when its processes fail.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../shell/platform/windows/local_origin.hpp"
#include "../../shell/platform/windows/main_thread.hpp"
#include "../../shell/platform/windows/modal.hpp"
#include "../../shell/platform/windows/web_view_host.hpp"
#include "../../shell/platform/windows/web_view_startup.hpp"
#include "../../shell/platform/windows/windows_platform.hpp"
#include "shell/args.hpp"
#include "shell/router.hpp"
#include "shell/service.hpp"
#include "shell/services/dialog.hpp"
#include "temp_dir.hpp"
#include "webview_fakes.hpp"

namespace {

using namespace shell;
using namespace shell::windows_backend;
using namespace wv2fake;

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

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kStart[] = "http://pelmora.localhost/";

// Every dialog the back-end would open, where it was opened from; none is shown.
class ModalRecord {
 public:
  struct Entry {
    std::string what;
    HWND owner;
    int depth;  // WebView2 handlers running when it opened
  };
  ModalRecord()
      : previous_(watch_modal([this](std::string_view what, HWND owner) {
          entries.push_back({std::string(what), owner, handler_depth});
          return false;
        })) {}
  ~ModalRecord() { watch_modal(std::move(previous_)); }
  std::vector<Entry> entries;

 private:
  ModalWatch previous_;
};

// Work handed to worker threads, counted so that a test can wait until it has all come back.
struct Workers {
  std::atomic<int> in_flight{0};
  LocalOrigin::Background runner() {
    return [this](std::function<void()> fn) {
      ++in_flight;
      std::thread([this, fn = std::move(fn)] {
        fn();
        --in_flight;
      }).detach();
    };
  }
};

// Runs the loop until the workers are done and nothing is left to run.
void settle_all(Loop& loop, Workers& workers) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    loop.run();
    if (workers.in_flight == 0 && loop.idle()) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the workers did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A service that answers "plugin:echo|ping" from a worker thread with its arguments, and keeps
// "plugin:echo|hold" unanswered.
class EchoService final : public Service {
 public:
  std::atomic<int> calls{0};
  std::vector<DWORD> threads;  // where each call arrived
  std::vector<CommandCall> held;
  std::string_view name() const override { return "echo"; }
  void call(std::string_view op, CommandCall call) override {
    ++calls;
    threads.push_back(GetCurrentThreadId());
    if (op == "hold") return held.push_back(std::move(call));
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

// What the services need of an application: the Windows platform, whose dialogs belong to `owner`.
class TestHost final : public ServiceHost {
 public:
  TestHost(Loop& loop, HWND owner)
      : loop_(loop), platform_(make_platform("com.example.test", dir_.path() / "protected", [owner] { return owner; })) {}
  const AppContext& context() const override { return context_; }
  Platform& platform() override { return *platform_; }
  void post_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  Service* service(std::string_view) override { return nullptr; }
  void send_channel(std::uint32_t, const Json&) override {}
  const std::vector<std::string>& args() const override { return args_; }
  [[noreturn]] void exit(int code) override { std::_Exit(code); }

 private:
  Loop& loop_;
  TempDir dir_;
  AppContext context_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::string> args_;
};

ResolvedGrants test_grants() {
  ResolvedGrants g;
  GrantEntry local;
  local.windows = {"main"};
  for (const char* name : {"plugin:echo|ping", "plugin:echo|hold", "plugin:dialog|message"}) g.allowed[name] = {local};
  return g;
}

// A window that owns the dialogs and is never the active one (message-only: Wine without a
// display makes no top-level windows).
struct MainWindow {
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"main", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ~MainWindow() { DestroyWindow(hwnd); }
};

// The local origin with the router and its services, served through a fake web view.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : grants_(test_grants()),
        router_(grants_),
        host_(loop_, window_.hwnd),
        origin_(
            &files_, kKey, [this](CommandCall call) { router_.route(std::move(call)); },
            [this](std::function<void()> fn) { loop_.post(std::move(fn)); }, [this] { return top_; },
            workers_.runner()) {
    EXPECT_TRUE(dialog_.init(host_, Json()).ok());
    router_.add_service(echo_);
    router_.add_service(dialog_);
    EXPECT_EQ(origin_.install(view_.Get(), env_.Get()), S_OK);
  }
  ~BridgeTest() override { settle_all(loop_, workers_); }

  // Raises WebResourceRequested for one request; the handler has returned when this does.
  ComPtr<FakeResourceArgs> request(const std::string& uri, const std::string& method, Headers headers,
                                   const std::string& body = "") {
    auto args = make<FakeResourceArgs>();
    args->request->uri = uri;
    args->request->method = method;
    args->request->body = body;
    args->request->headers->items = std::move(headers);
    EXPECT_EQ(view_->request(args.Get()), S_OK);
    return args;
  }

  // A page of the origin loaded by the page `page_`.
  ComPtr<FakeResourceArgs> get(const std::string& uri, const std::string& method = "GET") {
    return request(uri, method, fetch_headers(method, page_));
  }

  // A command call as the bridge script sends it from the page `page_`; `change` replaces (or,
  // with an empty value, removes) headers.
  ComPtr<FakeResourceArgs> ipc(const std::string& command, const std::string& body, Headers change = {},
                               const std::string& type = "application/json") {
    Headers headers = fetch_headers("POST", page_,
                                    {{"Content-Type", type}, {"Pelmora-Command", command}, {"Pelmora-Invoke-Key", kKey}});
    for (auto& [name, value] : change) {
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      if (!value.empty()) headers.emplace_back(name, value);
    }
    return request("http://pelmora.localhost/__pelmora_ipc__", "POST", std::move(headers), body);
  }

  void settle() { settle_all(loop_, workers_); }

  Loop loop_;
  Workers workers_;
  MainWindow window_;
  FixtureFiles files_;
  ResolvedGrants grants_;
  Router router_;
  TestHost host_;
  EchoService echo_;
  DialogService dialog_;
  std::string page_ = "http://pelmora.localhost/docs/";  // the calling document
  std::string top_ = page_;                              // the web view's top-level document
  LocalOrigin origin_;
  ComPtr<FakeEnvironment> env_ = make<FakeEnvironment>(loop_);
  ComPtr<FakeWebView> view_ = make<FakeWebView>(loop_);
};

TEST_F(BridgeTest, ServesEachKindOfKeyWithTheSharedRules) {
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
    auto args = get(c.uri, c.method);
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

TEST_F(BridgeTest, ACallRunsFromTheLoopAndIsAnsweredThroughItsDeferral) {
  auto args = ipc("plugin%3Aecho%7Cping", R"({"a":[1,2,3]})");
  // The handler only took the deferral: the call runs once the handler has returned.
  ASSERT_TRUE(args->deferral);
  EXPECT_FALSE(args->response);
  EXPECT_EQ(echo_.calls, 0);
  settle();
  ASSERT_TRUE(args->response);
  EXPECT_EQ(args->deferral->completed, 1);
  EXPECT_EQ(args->response->status, 200);
  EXPECT_EQ(args->response->header("Pelmora-Reply"), "json");
  EXPECT_EQ(args->response->header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(args->response->body), Json::parse(R"({"echo":[1,2,3]})"));
  // Routed on the main thread.
  ASSERT_EQ(echo_.threads.size(), 1u);
  EXPECT_EQ(echo_.threads[0], GetCurrentThreadId());

  // Raw bytes both ways, including bytes that are not text; a body of megabytes is copied from
  // the loop after the handler returned.
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  for (const std::string& raw : {std::string("\x00\xff\x25PDF", 6), large}) {
    auto bytes = ipc("plugin:echo|ping", raw, {}, "application/octet-stream");
    settle();
    ASSERT_TRUE(bytes->response);
    EXPECT_EQ(bytes->deferral->completed, 1);
    EXPECT_EQ(bytes->response->header("Pelmora-Reply"), "bytes");
    EXPECT_TRUE(bytes->response->body == raw) << bytes->response->body.size() << " bytes back of " << raw.size();
  }

  // A name the program does not know is refused by the router, still through the deferral.
  auto unknown = ipc("nope", "{}");
  settle();
  ASSERT_TRUE(unknown->response);
  EXPECT_EQ(unknown->response->header("Pelmora-Reply"), "error");
  EXPECT_EQ(Json::parse(unknown->response->body), "Command nope not found");
}

TEST_F(BridgeTest, ADialogCallOpensItsDialogFromTheLoopNeverInsideTheHandler) {
  ModalRecord modal;
  auto args = ipc("plugin:dialog|message", R"({"message":"Save the draft?","cancelLabel":"No"})");
  settle();
  ASSERT_EQ(modal.entries.size(), 1u);
  EXPECT_EQ(modal.entries[0].what, "message dialog");
  EXPECT_EQ(modal.entries[0].depth, 0) << "the dialog opened inside the WebResourceRequested handler";
  // The declined dialog answers as a closed box.
  ASSERT_TRUE(args->response);
  EXPECT_EQ(args->deferral->completed, 1);
  EXPECT_EQ(args->response->body, "false");
}

TEST_F(BridgeTest, RefusesCallersThatAreNotTheLocalTopFrame) {
  struct Case {
    const char* what;
    std::string page;  // the calling document
    Headers change;
    std::string top;   // the web view's top-level document
    int status;        // the transport's refusal, or 200 for a refusal by the access check
  };
  const std::string local = "http://pelmora.localhost/";
  const Case cases[] = {
      {"no key", local, {{"Pelmora-Invoke-Key", ""}}, local, 403},
      {"a wrong key", local, {{"Pelmora-Invoke-Key", "guess"}}, local, 403},
      {"a page of another origin", "https://elsewhere.example/", {}, local, 200},
      {"a look-alike origin", "http://pelmora.localhost.elsewhere.example/", {}, local, 200},
      {"a local frame in a foreign top document", local, {}, "https://elsewhere.example/", 200},
      {"a malformed command name", local, {{"Pelmora-Command", "plugin%3"}}, local, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page_ = c.page;
    top_ = c.top;
    auto args = ipc("plugin:echo|ping", "{}", c.change);
    settle();
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(args->response->header("Pelmora-Reply"), "error");
      EXPECT_EQ(Json::parse(args->response->body), "Command plugin:echo|ping not allowed by ACL");
      EXPECT_EQ(args->deferral->completed, 1);
    }
  }
  EXPECT_EQ(echo_.calls, 0);
}

TEST_F(BridgeTest, ACallWithoutTheKeyIsRefusedBeforeItsBodyIsRead) {
  for (const char* key : {"", "guess"}) {
    SCOPED_TRACE(key);
    auto args = ipc("plugin:echo|ping", std::string(1 << 20, '1'), {{"Pelmora-Invoke-Key", key}});
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, 403);
    EXPECT_EQ(args->request->content_reads, 0);
  }
}

TEST_F(BridgeTest, ArgumentsAreReadAfterTheHandlerReturned) {
  // Bad or lost arguments never reach the router; the refusal comes through the deferral,
  // since the body is parsed only after the handler has copied it and returned.
  for (const char* body : {"{not json", ""}) {
    SCOPED_TRACE(body);
    auto args = ipc("plugin:echo|ping", body);
    EXPECT_EQ(args->request->content_reads, 1);
    if (*body) {
      ASSERT_TRUE(args->deferral);
      EXPECT_FALSE(args->response);
    }
    settle();
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, 400);
    EXPECT_NE(args->response->body, "");
  }
  EXPECT_EQ(echo_.calls, 0);
}

TEST(WindowsDialogs, BelongToTheMainWindowWhenItIsNotInFront) {
  // No window of the program is active (another program is in front).
  MainWindow main;
  ASSERT_TRUE(main.hwnd);
  ASSERT_NE(GetActiveWindow(), main.hwnd);
  TempDir dir;
  auto platform = make_platform("com.example.test", dir.path(), [&] { return main.hwnd; });
  ModalRecord modal;
  platform->message_dialog({"Title", "Text", MessageDialogOptions::Kind::Info, "", ""}, [](Result<bool> answer) { EXPECT_TRUE(answer.ok() && !*answer); });
  platform->open_dialog({}, [](auto picked) { EXPECT_FALSE(picked); });
  platform->save_dialog({}, [](auto chosen) { EXPECT_TRUE(chosen.ok() && !*chosen); });
  ASSERT_EQ(modal.entries.size(), 3u);
  for (const auto& e : modal.entries) EXPECT_EQ(e.owner, main.hwnd) << e.what;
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

// The runtime as start-up meets it: each environment is created on request and arrives later
// through the loop, unless the creation fails at once.
struct FakeRuntime {
  explicit FakeRuntime(Loop& l) : loop(l) {}
  Loop& loop;
  // What each creation gives, in order (then S_OK): failed at once, or reported by the completion.
  struct Outcome {
    HRESULT hr;
    bool at_once = false;
  };
  std::deque<Outcome> outcomes;
  std::function<void(FakeEnvironment&)> prepare;  // set up each environment that is made
  std::vector<ComPtr<FakeEnvironment>> environments;

  HRESULT create(WebViewStartup::EnvironmentHandler* handler) {
    Outcome o{S_OK};
    if (!outcomes.empty()) {
      o = outcomes.front();
      outcomes.pop_front();
    }
    if (o.at_once) return o.hr;
    ComPtr<FakeEnvironment> env;
    if (SUCCEEDED(o.hr)) {
      environments.push_back(env = make<FakeEnvironment>(loop));
      if (prepare) prepare(*env.Get());
    }
    ComPtr<WebViewStartup::EnvironmentHandler> h(handler);
    loop.post([h, env, hr = o.hr] { invoke(h.Get(), hr, static_cast<ICoreWebView2Environment*>(env.Get())); });
    return S_OK;
  }
  FakeWebView& view(std::size_t environment = 0) { return *environments.at(environment)->controllers.at(0)->view.Get(); }
};

// What start-up showed and how it ended; each dialog with the handler depth it opened at.
struct StartupRecord {
  std::vector<int> runtime_dialogs;
  std::vector<std::pair<std::string, int>> errors;
  std::vector<std::string> ends;
  int ready = 0;
};

WebViewStartup scripted(StartupRecord& record, FakeRuntime& runtime) {
  WebViewStartup s;
  s.create_environment = [&runtime](const std::wstring&, WebViewStartup::EnvironmentHandler* h) {
    return runtime.create(h);
  };
  s.show_runtime_missing = [&record](HWND) { record.runtime_dialogs.push_back(handler_depth); };
  s.show_error = [&record](HWND, const std::string& text) { record.errors.emplace_back(text, handler_depth); };
  s.post = [&runtime](std::function<void()> fn) { runtime.loop.post(std::move(fn)); };
  s.fail = [&record](const std::string& error) { record.ends.push_back(error); };
  return s;
}

TEST(WebViewStartup, EachFailureIsShownThenEndsTheStartUp) {
  const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const HRESULT uninstalled = HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
  struct Case {
    const char* what;
    std::vector<FakeRuntime::Outcome> environments;
    std::vector<HRESULT> controllers;  // the completion of each controller, in order (then S_OK)
    bool runtime_dialog;
    const char* failure;  // the start of the text shown and ended with; null: start-up goes on
    std::size_t made;     // environments created
  };
  const Case cases[] = {
      {"no runtime, told at once", {{missing, true}}, {}, true, "the WebView2 runtime was not found: ", 0},
      {"no runtime, told by the completion", {{missing}}, {}, true, "the WebView2 runtime was not found: ", 0},
      {"the runtime was uninstalled", {{uninstalled}}, {}, true, "the WebView2 runtime was not found: ", 0},
      {"the user-data folder is not writable", {{E_ACCESSDENIED}}, {}, false,
       "failed to create the WebView2 environment in C:\\profile: ", 0},
      {"the disk is full", {{HRESULT_FROM_WIN32(ERROR_DISK_FULL), true}}, {}, false,
       "failed to create the WebView2 environment in C:\\profile: ", 0},
      {"the environment failed later", {{E_UNEXPECTED}}, {}, false, "failed to create the WebView2 environment", 0},
      {"the controller failed twice", {}, {E_FAIL, E_FAIL}, false, "failed to create the WebView2 controller: ", 2},
      {"the controller failed once", {}, {E_FAIL}, false, nullptr, 2},
      {"the controller is in the wrong state", {}, {HRESULT_FROM_WIN32(ERROR_INVALID_STATE)}, false,
       "failed to create the WebView2 controller: ", 1},
      {"the runtime went away before the controller", {{S_OK}, {missing}}, {uninstalled}, true,
       "the WebView2 runtime was not found: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    FakeRuntime runtime(loop);
    runtime.outcomes.assign(c.environments.begin(), c.environments.end());
    auto controllers = std::make_shared<std::deque<HRESULT>>(c.controllers.begin(), c.controllers.end());
    runtime.prepare = [controllers](FakeEnvironment& env) {
      if (controllers->empty()) return;
      env.controller_result = controllers->front();
      controllers->pop_front();
    };
    StartupRecord record;
    create_web_view(nullptr, L"C:\\profile", scripted(record, runtime), [&](auto, auto) { ++record.ready; });
    // Nothing is told or ended inside the call that started it.
    EXPECT_TRUE(record.ends.empty());
    loop.run();
    EXPECT_EQ(runtime.environments.size(), c.made);
    EXPECT_EQ(record.runtime_dialogs, c.runtime_dialog ? std::vector<int>{0} : std::vector<int>{});
    if (!c.failure) {
      EXPECT_EQ(record.ready, 1);
      EXPECT_TRUE(record.errors.empty());
      EXPECT_TRUE(record.ends.empty());
      continue;
    }
    EXPECT_EQ(record.ready, 0);
    ASSERT_EQ(record.ends.size(), 1u);
    const std::string end = record.ends[0];
    EXPECT_EQ(end.rfind(std::string("Failed to setup app: ") + c.failure, 0), 0u) << end;
    // The error's number travels with it.
    EXPECT_NE(end.find("(0x8"), std::string::npos) << end;
    if (c.runtime_dialog) {
      EXPECT_TRUE(record.errors.empty());
    } else {
      // The dialog says what failed, opened from the loop.
      ASSERT_EQ(record.errors.size(), 1u);
      EXPECT_EQ(record.errors[0], std::make_pair(end.substr(end.find(": ") + 2), 0));
    }
  }
}

// Start-up as the program runs it, up to the message loop: with this failure of the environment.
void start_up_failing_with(HRESULT hr) {
  init_main_thread();
  WebViewStartup s = WebViewStartup::system();
  s.create_environment = [hr](const std::wstring&, WebViewStartup::EnvironmentHandler*) { return hr; };
  s.show_runtime_missing = [](HWND) {
    std::fputs("runtime dialog closed\n", stderr);
    std::fflush(stderr);
  };
  s.show_error = [](HWND, const std::string& text) {
    std::fprintf(stderr, "error dialog closed: %s\n", text.c_str());
    std::fflush(stderr);
  };
  create_web_view(nullptr, L"C:\\profile", s, [](auto, auto) {});
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

TEST(WebViewStartup, TheDialogIsShownThenTheProgramExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_up_failing_with(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), ::testing::ExitedWithCode(101),
              "runtime dialog closed\\s.*\\s.*Failed to setup app: the WebView2 runtime was not found");
  EXPECT_EXIT(start_up_failing_with(E_ACCESSDENIED), ::testing::ExitedWithCode(101),
              "error dialog closed: failed to create the WebView2 environment in C:.profile: .*\\s.*\\s.*Failed to "
              "setup app: failed to create the WebView2 environment");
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

// The web view of the window "main" against the fake runtime, with the bridge behind it.
class WebViewHostTest : public ::testing::Test {
 protected:
  WebViewHostTest()
      : grants_(test_grants()),
        router_(grants_),
        origin_(
            &files_, kKey, [this](CommandCall call) { router_.route(std::move(call)); },
            [this](std::function<void()> fn) { loop_.post(std::move(fn)); },
            [this] {
              LPWSTR source = nullptr;
              return host_.view() && SUCCEEDED(host_.view()->get_Source(&source)) ? take_co_string(source)
                                                                                 : std::string();
            },
            workers_.runner()),
        host_(nullptr, L"C:\\profile", origin_, scripted(record_, runtime_), WebViewPage{kStart}, [this] { ++record_.ready; },
              [this] { return now_; }) {
    router_.add_service(echo_);
  }
  ~WebViewHostTest() override { settle_all(loop_, workers_); }

  void start() {
    host_.start();
    settle_all(loop_, workers_);
  }

  // A call from the page that the service keeps unanswered.
  ComPtr<FakeResourceArgs> waiting_call(FakeWebView& view) {
    auto args = make<FakeResourceArgs>();
    args->request->uri = "http://pelmora.localhost/__pelmora_ipc__";
    args->request->method = "POST";
    args->request->body = "{}";
    args->request->headers->items = fetch_headers(
        "POST", kStart,
        {{"Content-Type", "application/json"}, {"Pelmora-Command", "plugin:echo|hold"}, {"Pelmora-Invoke-Key", kKey}});
    const std::size_t before = echo_.held.size();
    EXPECT_EQ(view.request(args.Get()), S_OK);
    settle_all(loop_, workers_);
    EXPECT_EQ(echo_.held.size(), before + 1);
    return args;
  }

  Loop loop_;
  Workers workers_;
  FakeRuntime runtime_{loop_};
  StartupRecord record_;
  FixtureFiles files_;
  ResolvedGrants grants_;
  Router router_;
  EchoService echo_;
  LocalOrigin origin_;
  std::chrono::steady_clock::time_point now_{};
  WebViewHost host_;
};

TEST_F(WebViewHostTest, TheStartPageOpensOnceTheBridgeScriptIsRegistered) {
  start();
  FakeWebView& view = runtime_.view();
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_NE(view.scripts[0].find("__PELMORA__"), std::string::npos);
  ASSERT_EQ(view.navigations.size(), 1u);
  EXPECT_EQ(view.navigations[0].uri, kStart);
  EXPECT_TRUE(view.navigations[0].scripts_ready) << "the first page loaded before the bridge was there";
  EXPECT_TRUE(view.on_request && view.on_navigation && view.on_new_window);
  EXPECT_FALSE(view.settings->devtools);
  EXPECT_EQ(record_.ready, 1);
  EXPECT_TRUE(record_.ends.empty());
}

TEST_F(WebViewHostTest, AFailedScriptRegistrationEndsTheStartUpWithItsText) {
  runtime_.prepare = [](FakeEnvironment& env) { env.script_result = E_FAIL; };
  start();
  EXPECT_TRUE(runtime_.view().navigations.empty());
  ASSERT_EQ(record_.ends.size(), 1u);
  EXPECT_EQ(record_.ends[0].rfind("Failed to setup app: failed to add the bridge script: ", 0), 0u) << record_.ends[0];
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ("Failed to setup app: " + record_.errors[0].first, record_.ends[0]);
  EXPECT_EQ(record_.errors[0].second, 0);
  EXPECT_EQ(record_.ready, 0);
}

TEST_F(WebViewHostTest, AnExitedBrowserProcessGetsANewWebViewAndTheWaitingCallsAnError) {
  start();
  FakeWebView& first = runtime_.view(0);
  auto waiting = waiting_call(first);
  first.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  settle_all(loop_, workers_);
  ASSERT_TRUE(waiting->response);
  EXPECT_EQ(waiting->deferral->completed, 1);
  EXPECT_EQ(waiting->response->header("Pelmora-Reply"), "error");
  EXPECT_NE(waiting->response->body.find("browser process"), std::string::npos) << waiting->response->body;
  // The old controller is closed; a new environment and controller open the start page again,
  // with the bridge and the handlers in place.
  EXPECT_TRUE(runtime_.environments[0]->controllers[0]->closed);
  ASSERT_EQ(runtime_.environments.size(), 2u);
  FakeWebView& second = runtime_.view(1);
  ASSERT_EQ(second.navigations.size(), 1u);
  EXPECT_EQ(second.navigations[0].uri, kStart);
  EXPECT_TRUE(second.navigations[0].scripts_ready);
  EXPECT_TRUE(second.on_request && second.on_process_failed && second.on_navigation);
  EXPECT_EQ(host_.view(), static_cast<ICoreWebView2*>(&second));
  EXPECT_EQ(record_.ready, 1);
  EXPECT_TRUE(record_.ends.empty());
  // The service's late answer is dropped: the call was answered once.
  echo_.held[0].resolve(Json("late"));
  settle_all(loop_, workers_);
  EXPECT_EQ(waiting->deferral->completed, 1);
  EXPECT_NE(waiting->response->body, "\"late\"");
}

TEST_F(WebViewHostTest, AFailedRenderProcessReloadsThePage) {
  start();
  FakeWebView& view = runtime_.view();
  for (auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE}) {
    SCOPED_TRACE(int(kind));
    auto waiting = waiting_call(view);
    const int before = view.reloads;
    view.fail_process(kind);
    EXPECT_EQ(view.reloads, before) << "reloaded inside the handler";
    settle_all(loop_, workers_);
    EXPECT_EQ(view.reloads, before + 1);
    ASSERT_TRUE(waiting->response);
    EXPECT_EQ(waiting->response->header("Pelmora-Reply"), "error");
  }
  // The runtime recovers from these by itself.
  for (auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
                    COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
                    COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED})
    view.fail_process(kind);
  settle_all(loop_, workers_);
  EXPECT_EQ(view.reloads, 2);
  EXPECT_EQ(runtime_.environments.size(), 1u);
  EXPECT_TRUE(record_.ends.empty());
}

TEST_F(WebViewHostTest, ACrashLoopIsToldAndEndsTheProgram) {
  using namespace std::chrono_literals;
  start();
  // Recoveries spread out go on for ever...
  for (int i = 0; i < 6; ++i) {
    now_ += 21s;
    runtime_.view(i).fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    settle_all(loop_, workers_);
  }
  ASSERT_EQ(runtime_.environments.size(), 7u);
  ASSERT_TRUE(record_.ends.empty());
  // ... but a fourth within a minute is not tried.
  now_ += 61s;
  FakeWebView& view = runtime_.view(6);
  for (int i = 0; i < 4; ++i) {
    now_ += 1s;
    view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    settle_all(loop_, workers_);
  }
  EXPECT_EQ(view.reloads, 3);
  ASSERT_EQ(record_.ends.size(), 1u);
  EXPECT_NE(record_.ends[0].find("4 times within a minute"), std::string::npos) << record_.ends[0];
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ(record_.errors[0], std::make_pair(record_.ends[0], 0));
}

}  // namespace
