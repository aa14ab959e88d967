#include "local_origin.hpp"

#include <shlwapi.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "com.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "shell/serving.hpp"

namespace shell::windows_backend {
namespace {

const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200: return L"OK";
    case 400: return L"Bad Request";
    case 403: return L"Forbidden";
    case 404: return L"Not Found";
    case 405: return L"Method Not Allowed";
    case 500: return L"Internal Server Error";
    default: return L"Error";
  }
}

HRESULT make_response(ICoreWebView2Environment* env, int status, std::string_view content_type,
                      std::span<const std::uint8_t> body, std::string_view reply_kind,
                      ICoreWebView2WebResourceResponse** out) {
  ComPtr<IStream> stream;
  if (!body.empty()) {
    stream.Attach(SHCreateMemStream(body.data(), static_cast<UINT>(body.size())));
    if (!stream) return E_OUTOFMEMORY;
  }
  std::string headers = "Content-Type: " + std::string(content_type) + "\r\nCache-Control: no-store";
  if (!reply_kind.empty()) headers += "\r\n" + std::string(kReplyHeader) + ": " + std::string(reply_kind);
  return env->CreateWebResourceResponse(stream.Get(), status, reason_phrase(status), widen(headers).c_str(), out);
}

HRESULT respond(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                std::string_view content_type, std::span<const std::uint8_t> body, std::string_view reply_kind = {}) {
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (HRESULT hr = make_response(env, status, content_type, body, reply_kind, &response); FAILED(hr)) return hr;
  return args->put_Response(response.Get());
}

HRESULT respond_text(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                     std::string_view text) {
  return respond(env, args, status, "text/plain",
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::map<std::string, std::string> read_headers(ICoreWebView2WebResourceRequest* request) {
  std::map<std::string, std::string> out;
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (FAILED(request->get_Headers(&headers)) || !headers || FAILED(headers->GetIterator(&it)) || !it) return out;
  BOOL has = FALSE;
  while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
    LPWSTR name = nullptr, value = nullptr;
    if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) {
      std::string key = take_co_string(name);
      for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      std::string text = take_co_string(value);
      auto [entry, inserted] = out.emplace(std::move(key), text);
      if (!inserted) entry->second += ", " + text;
    }
    BOOL next = FALSE;
    if (FAILED(it->MoveNext(&next)) || !next) break;
  }
  return out;
}

// A copy of the request's body, made in the handler: the stream belongs to the event.
std::optional<Bytes> read_body(ICoreWebView2WebResourceRequest* request) {
  ComPtr<IStream> stream;
  Bytes out;
  if (FAILED(request->get_Content(&stream)) || !stream) return out;
  // One read of the announced size, then whatever may follow it.
  std::size_t size = 0;
  STATSTG stat{};
  if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart <= 0xFFFFFFFFull)
    out.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
  for (;;) {
    if (out.size() - size < (1 << 16)) out.resize(size + (1 << 16));
    ULONG n = 0;
    const HRESULT hr = stream->Read(out.data() + size, static_cast<ULONG>(out.size() - size), &n);
    if (FAILED(hr)) return std::nullopt;
    size += n;
    if (hr == S_FALSE || n == 0) break;
  }
  out.resize(size);
  return out;
}

}  // namespace

bool navigation_allowed(std::string_view uri) { return on_local_origin(uri) || uri == "about:blank"; }

HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return args->put_Cancel(TRUE);
  return navigation_allowed(take_co_string(uri)) ? S_OK : args->put_Cancel(TRUE);
}

HRESULT on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new web view: the page's window.open gets null and nothing opens.
  return args->put_Handled(TRUE);
}

HRESULT install_navigation_policy(ICoreWebView2* view) {
  EventRegistrationToken token{};
  auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return on_navigation_starting(args); });
  if (HRESULT hr = view->add_NavigationStarting(navigation.Get(), &token); FAILED(hr)) return hr;
  if (HRESULT hr = view->add_FrameNavigationStarting(navigation.Get(), &token); FAILED(hr)) return hr;
  auto window = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                             ICoreWebView2NewWindowRequestedEventArgs*>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return on_new_window_requested(args); });
  return view->add_NewWindowRequested(window.Get(), &token);
}

// A command awaiting its reply: the request's event arguments and deferral, released on the
// main thread whichever thread drops the last reference. Answered once.
struct LocalOrigin::Pending {
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
  ComPtr<ICoreWebView2Deferral> deferral;
  LocalOrigin::PostMain post_main;
  bool answered = false;  // main thread

  ~Pending() {
    auto* e = env.Detach();
    auto* a = args.Detach();
    auto* d = deferral.Detach();
    post_main([e, a, d] {
      if (d) d->Release();
      if (a) a->Release();
      if (e) e->Release();
    });
  }

  void deliver(const Reply& reply) {
    if (std::exchange(answered, true)) return;
    const IpcAnswerHead head = ipc_answer_head(reply);
    const auto body = reply.kind == Reply::Kind::Bytes ? std::span<const std::uint8_t>(reply.bytes)
                                                       : as_bytes(reply.json_text);
    if (FAILED(respond(env.Get(), args.Get(), 200, head.content_type, body, head.kind)))
      respond_text(env.Get(), args.Get(), 500, "the reply could not be delivered");
    deferral->Complete();
  }

  void refuse(const IpcRefusal& refusal) {
    if (std::exchange(answered, true)) return;
    respond_text(env.Get(), args.Get(), refusal.status, refusal.text);
    deferral->Complete();
  }
};

LocalOrigin::LocalOrigin(const FileTable* files, std::string invoke_key, CallSink sink, PostMain post_main,
                         PageSource page, Background background)
    : files_(files),
      invoke_key_(std::move(invoke_key)),
      sink_(std::move(sink)),
      post_main_(std::move(post_main)),
      page_(std::move(page)),
      background_(std::move(background)) {}

void LocalOrigin::in_background(std::function<void()> fn) { TaskRuntime::global().spawn(std::move(fn)); }

HRESULT LocalOrigin::install(ICoreWebView2* view, ICoreWebView2Environment* env) {
  const std::wstring filter = widen(std::string(kOrigin) + "/*");
  if (HRESULT hr = view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      FAILED(hr))
    return hr;
  ComPtr<ICoreWebView2Environment> keep(env);
  auto handler = make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebResourceRequestedEventArgs*>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [this, keep](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        // A request whose handling fails is answered with the failure; the program goes on.
        try {
          return handle(keep.Get(), args);
        } catch (...) {
          return respond_text(keep.Get(), args, 500,
                              "request failed: " + describe_exception(std::current_exception()));
        }
      });
  EventRegistrationToken token{};
  return view->add_WebResourceRequested(handler.Get(), &token);
}

HRESULT LocalOrigin::handle(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (HRESULT hr = args->get_Request(&request); FAILED(hr)) return hr;
  LPWSTR raw_uri = nullptr, raw_method = nullptr;
  const std::string uri = SUCCEEDED(request->get_Uri(&raw_uri)) ? take_co_string(raw_uri) : std::string();
  const std::string method = SUCCEEDED(request->get_Method(&raw_method)) ? take_co_string(raw_method) : "GET";
  if (!on_local_origin(uri)) return respond_text(env, args, 404, "not found");

  std::string_view path(uri);
  path.remove_prefix(kOrigin.size());
  const std::string_view bare = path.substr(0, path.find_first_of("?#"));
  if (method == "POST" && bare == kIpcPath) {
    ipc(env, args, request.Get());
    return S_OK;
  }
  if (method != "GET" && method != "HEAD") return respond_text(env, args, 405, "method not allowed");
  std::optional<ServedFile> served = files_ ? shell::serve(*files_, path) : std::nullopt;
  if (!served) return respond_text(env, args, 404, "not found");
  if (method == "HEAD") served->bytes.clear();
  return respond(env, args, 200, served->content_type, served->bytes);
}

// Runs inside the WebResourceRequested handler, which must return at once: it checks what the
// headers decide, copies the body, takes the deferral and leaves the rest to a worker (the
// arguments' text may be megabytes) and then to the message loop (the call may open a dialog).
void LocalOrigin::ipc(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args,
                      ICoreWebView2WebResourceRequest* request) {
  auto headers = read_headers(request);
  if (auto refused = refuse_ipc_head(headers, invoke_key_)) {
    respond_text(env, args, refused->status, refused->text);
    return;
  }
  auto body = read_body(request);
  if (!body) {
    respond_text(env, args, 400, "unreadable request body");
    return;
  }
  // The bridge always sends JSON text ("{}" at least); an empty one was lost on the way.
  const auto type = headers.find("content-type");
  const bool raw = type != headers.end() && type->second.starts_with("application/octet-stream");
  if (body->empty() && !raw) {
    respond_text(env, args, 400, "the call's arguments did not reach the shell");
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->env = env;
  pending->args = args;
  pending->post_main = post_main_;
  if (FAILED(args->GetDeferral(&pending->deferral)) || !pending->deferral) {
    respond_text(env, args, 500, "the call could not be deferred");
    return;
  }
  const std::uint64_t id = ++last_call_;
  Responder responder([this, id, pending](Reply reply) {
    post_main_([this, id, pending, reply = std::move(reply)] {
      waiting_.erase(id);
      pending->deliver(reply);
    });
  });
  waiting_.emplace(id, responder);
  IpcRequest call_request{std::move(headers), std::move(*body), page_ ? page_() : std::string()};
  background_([this, id, pending, responder, call_request = std::move(call_request)]() mutable {
    auto read = std::make_shared<std::variant<CommandCall, IpcRefusal>>(
        read_ipc_call(std::move(call_request), kOrigin, invoke_key_));
    post_main_([this, id, pending, responder, read] { dispatch(id, *pending, responder, std::move(*read)); });
  });
}

void LocalOrigin::dispatch(std::uint64_t id, Pending& pending, const Responder& responder,
                           std::variant<CommandCall, IpcRefusal> read) {
  // Answered already: the page that made the call is gone.
  if (responder.settled()) return;
  if (auto* refused = std::get_if<IpcRefusal>(&read)) {
    waiting_.erase(id);
    return pending.refuse(*refused);
  }
  CommandCall call = std::move(std::get<CommandCall>(read));
  call.window = "main";
  call.webview = "main";
  call.responder = responder;
  sink_(std::move(call));
}

void LocalOrigin::fail_pending(const std::string& text) {
  const auto waiting = waiting_;
  for (const auto& [id, responder] : waiting) responder.send(Reply::error(text));
}

}  // namespace shell::windows_backend
