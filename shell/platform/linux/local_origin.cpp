#include "local_origin.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "main_thread.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/serving.hpp"

namespace shell::linux_backend {
namespace {

// Hands the body to WebKit without copying it; the container, and what `hold` keeps, are freed
// with the response.
template <class Container>
GBytes* to_gbytes(Container body, std::shared_ptr<const void> hold) {
  using Holder = std::pair<Container, std::shared_ptr<const void>>;
  auto* holder = new Holder(std::move(body), std::move(hold));
  return g_bytes_new_with_free_func(holder->first.data(), holder->first.size(),
                                    [](gpointer p) { delete static_cast<Holder*>(p); }, holder);
}

template <class Container>
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, Container body,
             std::vector<std::pair<std::string, std::string>> extra = {}, std::shared_ptr<const void> hold = {}) {
  GBytes* gbytes = to_gbytes(std::move(body), std::move(hold));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  const std::string type(content_type);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, "text/plain", std::string(text));
}

void deliver(WebKitURISchemeRequest* request, Reply reply) {
  const IpcAnswerHead head = ipc_answer_head(reply);
  std::vector<std::pair<std::string, std::string>> extra{{std::string(kReplyHeader), std::string(head.kind)}};
  if (reply.kind == Reply::Kind::Bytes)
    return respond(request, 200, head.content_type, std::move(reply.bytes), extra, std::move(reply.hold));
  respond(request, 200, head.content_type, std::move(reply.json_text), extra, std::move(reply.hold));
}

// A request awaiting its reply. Released on the main thread, whichever thread drops it last.
struct Pending {
  explicit Pending(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~Pending() {
    auto* r = request;
    on_main_thread([r] { g_object_unref(r); });
  }
  WebKitURISchemeRequest* request;
};

std::optional<Bytes> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  Bytes out;
  if (!stream) return out;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  g_object_unref(stream);
  return out;
}

}  // namespace

LocalOrigin::LocalOrigin(const FileTable* files, std::string invoke_key, CallSink sink, Labels labels)
    : files_(files), invoke_key_(std::move(invoke_key)), sink_(std::move(sink)), labels_(std::move(labels)) {}

void LocalOrigin::install(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &LocalOrigin::on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

void LocalOrigin::on_request(WebKitURISchemeRequest* request, gpointer self) {
  // A request whose handling fails is answered with the failure; the program goes on.
  try {
    static_cast<LocalOrigin*>(self)->handle(request);
  } catch (...) {
    respond_text(request, 500, "request failed: " + describe_exception(std::current_exception()));
  }
}

void LocalOrigin::handle(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return respond_text(request, 400, "bad request");
  const char* host = g_uri_get_host(uri);
  const std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  const bool host_ok = host && std::string_view(host) == kHost;
  g_uri_unref(uri);
  if (!host_ok) return respond_text(request, 404, "not found");

  const char* m = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = m ? m : "GET";
  if (method == "POST" && path == kIpcPath) return ipc(request);
  if (method == "GET" || method == "HEAD") return serve(request, path.empty() ? "/" : path, method == "HEAD");
  respond_text(request, 405, "method not allowed");
}

void LocalOrigin::serve(WebKitURISchemeRequest* request, std::string_view path, bool head) {
  std::optional<ServedFile> served = files_ ? shell::serve(*files_, path) : std::nullopt;
  if (!served) return respond_text(request, 404, "not found");
  if (head) served->bytes.clear();
  respond(request, 200, served->content_type, std::move(served->bytes));
}

void LocalOrigin::ipc(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          std::string key(name);
          std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
          auto& map = *static_cast<std::map<std::string, std::string>*>(out);
          auto [it, inserted] = map.emplace(std::move(key), value);
          if (!inserted) it->second += std::string(", ") + value;
        },
        &headers);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  auto read = read_ipc_call(std::move(headers), [request] { return read_body(request); }, page ? page : "", kOrigin,
                            invoke_key_);
  if (auto* refused = std::get_if<IpcRefusal>(&read)) return respond_text(request, refused->status, refused->text);
  CommandCall call = std::move(std::get<CommandCall>(read));
  if (!view || !labels_(view, call.window, call.webview)) return respond_text(request, 403, "forbidden");

  auto pending = std::make_shared<Pending>(request);
  call.responder = Responder([pending](Reply reply) {
    on_main_thread([pending, reply = std::move(reply)]() mutable { deliver(pending->request, std::move(reply)); });
  });
  sink_(std::move(call));
}

}  // namespace shell::linux_backend
