#include "local_origin.hpp"

#include <shlwapi.h>

#include <algorithm>
#include <cstdint>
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

// A stream over a copy of `body`; nothing for an empty body. Made on any thread: the runtime
// reads it from a thread of its own.
HRESULT memory_stream(std::span<const std::uint8_t> body, ComPtr<IStream>& out) {
  if (body.empty()) return S_OK;
  out.Attach(SHCreateMemStream(body.data(), static_cast<UINT>(body.size())));
  return out ? S_OK : E_OUTOFMEMORY;
}

HRESULT make_response(ICoreWebView2Environment* env, int status, std::string_view content_type, IStream* content,
                      std::string_view reply_kind, ICoreWebView2WebResourceResponse** out) {
  std::string headers = "Content-Type: " + std::string(content_type) + "\r\nCache-Control: no-store";
  if (!reply_kind.empty()) headers += "\r\n" + std::string(kReplyHeader) + ": " + std::string(reply_kind);
  return env->CreateWebResourceResponse(content, status, reason_phrase(status), widen(headers).c_str(), out);
}

HRESULT respond(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                std::string_view content_type, std::span<const std::uint8_t> body, std::string_view reply_kind = {}) {
  ComPtr<IStream> content;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (HRESULT hr = memory_stream(body, content); FAILED(hr)) return hr;
  if (HRESULT hr = make_response(env, status, content_type, content.Get(), reply_kind, &response); FAILED(hr))
    return hr;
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

// Bodies up to this size are copied inside the handler. A larger one is copied from the message
// loop into a buffer that a worker has made ready: first touching megabytes of fresh memory
// takes far longer than the copy itself, and the loop must not stall for it.
constexpr std::size_t kInlineBody = std::size_t(1) << 20;

// Reads `stream` into `out`: into the room `out` already has, then whatever follows through a
// small buffer (growing a buffer of megabytes would copy it again). False on an error.
bool read_stream_into(IStream* stream, Bytes& out) {
  std::size_t size = 0;
  while (size < out.size()) {
    ULONG n = 0;
    const HRESULT hr = stream->Read(out.data() + size, static_cast<ULONG>(out.size() - size), &n);
    if (FAILED(hr)) return false;
    size += n;
    if (hr == S_FALSE || n == 0) {
      out.resize(size);
      return true;
    }
  }
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ULONG n = 0;
    const HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
    if (FAILED(hr)) return false;
    out.insert(out.end(), chunk, chunk + n);
    if (hr == S_FALSE || n == 0) return true;
  }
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

// A reply made ready for the runtime on the thread that gave it (for a conversion a worker):
// the body's stream holds a copy, so the main thread only hands it over.
struct LocalOrigin::Answer {
  IpcAnswerHead head;
  ComPtr<IStream> content;
  HRESULT made = S_OK;

  explicit Answer(const Reply& reply) : head(ipc_answer_head(reply)) {
    made = memory_stream(reply.kind == Reply::Kind::Bytes ? std::span<const std::uint8_t>(reply.bytes)
                                                          : as_bytes(reply.json_text),
                         content);
  }
};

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

  void deliver(const Answer& answer) {
    if (std::exchange(answered, true)) return;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (FAILED(answer.made) ||
        FAILED(make_response(env.Get(), 200, answer.head.content_type, answer.content.Get(), answer.head.kind,
                             &response)) ||
        FAILED(args->put_Response(response.Get())))
      respond_text(env.Get(), args.Get(), 500, "the reply could not be delivered");
    deferral->Complete();
  }

  void refuse(const IpcRefusal& refusal) {
    if (std::exchange(answered, true)) return;
    respond_text(env.Get(), args.Get(), refusal.status, refusal.text);
    deferral->Complete();
  }
};

// A call on its way from its request to the router.
struct LocalOrigin::Incoming {
  std::uint64_t id = 0;
  std::shared_ptr<Pending> pending;
  Responder responder;
  IpcRequest request;
  ComPtr<IStream> body;  // the request's body stream until it is copied (main thread only)
  bool raw = false;      // raw bytes, not JSON text

  // Copies the body into request.body; the refusal when it could not be read or did not arrive
  // (the bridge always sends JSON text, "{}" at least, so an empty one was lost on the way).
  std::optional<IpcRefusal> copy_body() {
    const bool read = !body || read_stream_into(body.Get(), request.body);
    body.Reset();
    if (!read) return IpcRefusal{400, "unreadable request body"};
    if (request.body.empty() && !raw) return IpcRefusal{400, "the call's arguments did not reach the shell"};
    return std::nullopt;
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

// Runs inside the WebResourceRequested handler, which must return at once: it refuses what the
// headers decide (before any of the body is read), takes the deferral and copies a small body.
// A large body is copied from the message loop, the arguments are parsed on a worker (their text
// may be megabytes), and the call runs from the loop (it may open a dialog).
void LocalOrigin::ipc(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args,
                      ICoreWebView2WebResourceRequest* request) {
  auto headers = read_headers(request);
  if (auto refused = refuse_ipc_head(headers, invoke_key_)) {
    respond_text(env, args, refused->status, refused->text);
    return;
  }
  auto in = std::make_shared<Incoming>();
  const auto type = headers.find("content-type");
  in->raw = type != headers.end() && type->second.starts_with("application/octet-stream");
  in->request.headers = std::move(headers);
  in->request.page = page_ ? page_() : std::string();
  if (FAILED(request->get_Content(&in->body))) {
    respond_text(env, args, 400, "unreadable request body");
    return;
  }
  STATSTG stat{};
  const std::uint64_t size =
      in->body && SUCCEEDED(in->body->Stat(&stat, STATFLAG_NONAME)) ? stat.cbSize.QuadPart : 0;
  const bool large = size > kInlineBody && size <= 0xFFFFFFFFull;
  if (!large) {
    in->request.body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kInlineBody)));
    if (auto lost = in->copy_body()) {
      respond_text(env, args, lost->status, lost->text);
      return;
    }
  }
  in->pending = std::make_shared<Pending>();
  in->pending->env = env;
  in->pending->args = args;
  in->pending->post_main = post_main_;
  if (FAILED(args->GetDeferral(&in->pending->deferral)) || !in->pending->deferral) {
    respond_text(env, args, 500, "the call could not be deferred");
    return;
  }
  in->id = ++last_call_;
  in->responder = Responder([this, id = in->id, pending = in->pending](Reply reply) {
    auto answer = std::make_shared<Answer>(reply);
    post_main_([this, id, pending, answer] {
      waiting_.erase(id);
      pending->deliver(*answer);
    });
  });
  waiting_.emplace(in->id, in->responder);
  if (!large) return parse(std::move(in));
  background_([this, in, size] {
    in->request.body.resize(static_cast<std::size_t>(size));
    post_main_([this, in] {
      if (in->responder.settled()) {  // the page that made the call is gone
        in->body.Reset();
        return;
      }
      if (auto lost = in->copy_body()) {
        waiting_.erase(in->id);
        return in->pending->refuse(*lost);
      }
      parse(in);
    });
  });
}

void LocalOrigin::parse(std::shared_ptr<Incoming> in) {
  background_([this, in] {
    auto read = std::make_shared<std::variant<CommandCall, IpcRefusal>>(
        read_ipc_call(std::move(in->request), kOrigin, invoke_key_));
    post_main_([this, in, read] { dispatch(in->id, *in->pending, in->responder, std::move(*read)); });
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
