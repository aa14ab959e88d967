#include "shell/transport.hpp"

#include <cctype>
#include <cstdio>
#include <optional>
#include <random>

#include "shell/args.hpp"

namespace shell {
namespace {

// The command name, percent-decoded; nothing when an escape is malformed.
std::optional<std::string> decode_name(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return std::nullopt;
  return percent_decode(text);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool on_origin(std::string_view origin, std::string_view uri) {
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

std::string start_page(std::string_view origin, std::string_view url) {
  if (on_origin(origin, url)) return std::string(url);
  if (url.empty() || url == "index.html" || url == "/index.html") return std::string(origin) + "/";
  return std::string(origin) + (url.starts_with("/") ? "" : "/") + std::string(url);
}

std::string random_invoke_key() {
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    key += buf;
  }
  return key;
}

std::string bridge_script(std::string_view origin, std::string_view key) {
  std::string s = R"JS((() => {
  if (window.__PELMORA__ || window.top !== window) return;
  if (location.protocol !== '@PROTO@' || location.host !== '@HOST@') return;
  const KEY = '@KEY@';
  const IPC = '@ORIGIN@@IPC@';
  const callbacks = new Map();
  let nextId = 1;
  const registerCallback = (fn, once = false) => {
    const id = nextId++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const __callback = (id, message) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(message);
  };
  const invoke = async (cmd, args = {}) => {
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    let res;
    try {
      res = await fetch(IPC, {
        method: 'POST',
        cache: 'no-store',
        body: raw ? args : JSON.stringify(args === undefined ? {} : args),
        headers: {
          'Content-Type': raw ? 'application/octet-stream' : 'application/json',
          '@CMDH@': encodeURIComponent(String(cmd)),
          '@KEYH@': KEY,
        },
      });
    } catch (e) {
      throw String((e && e.message) || e);
    }
    const kind = res.headers.get('@REPLYH@');
    if (kind === 'bytes') return new Uint8Array(await res.arrayBuffer());
    const text = await res.text();
    if (kind === 'json') return text === '' ? null : JSON.parse(text);
    if (kind === 'error') throw JSON.parse(text);
    throw text || 'IPC request failed with status ' + res.status;
  };
  Object.defineProperty(window, '__PELMORA__', {
    value: Object.freeze({ invoke, registerCallback, __callback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
  const auto sep = origin.find("://");
  const std::string_view proto = origin.substr(0, sep);
  const std::string_view host = sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3);
  auto replace = [&](std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
      s.replace(pos, what.size(), with);
  };
  replace("@PROTO@", std::string(proto) + ":");
  replace("@HOST@", host);
  replace("@KEY@", key);
  replace("@ORIGIN@", origin);
  replace("@IPC@", kIpcPath);
  replace("@CMDH@", kCommandHeader);
  replace("@KEYH@", kKeyHeader);
  replace("@REPLYH@", kReplyHeader);
  return s;
}

std::string channel_script(std::uint32_t channel_id, const Json& message) {
  return "window.__PELMORA__&&window.__PELMORA__.__callback(" + std::to_string(channel_id) + "," +
         message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

std::optional<IpcRefusal> refuse_ipc_head(const std::map<std::string, std::string>& headers, std::string_view key) {
  const auto given = headers.find(lower(kKeyHeader));
  if (given == headers.end() || given->second != key) return IpcRefusal{403, "forbidden"};
  const auto name = headers.find(lower(kCommandHeader));
  if (name == headers.end() || !decode_name(name->second)) return IpcRefusal{400, "missing command name"};
  return std::nullopt;
}

std::variant<CommandCall, IpcRefusal> read_ipc_call(IpcRequest request, std::string_view origin,
                                                    std::string_view key) {
  if (auto refused = refuse_ipc_head(request.headers, key)) return *refused;
  auto header = [&](std::string_view name) -> const std::string* {
    auto it = request.headers.find(lower(name));
    return it == request.headers.end() ? nullptr : &it->second;
  };
  auto name = decode_name(*header(kCommandHeader));

  CommandCall call;
  const std::string* type = header("content-type");
  if (type && type->starts_with("application/octet-stream")) {
    call.args = std::move(request.body);
  } else if (request.body.empty()) {
    call.args = Json::object();
  } else {
    auto parsed = parse_call_args(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
    if (!parsed) return IpcRefusal{400, parsed.error()};
    call.args = std::move(*parsed);
  }

  call.name = std::move(*name);
  if (const std::string* page_origin = header("origin")) {
    call.origin = *page_origin;
  } else if (const std::string* referer = header("referer"); referer && on_origin(origin, *referer)) {
    // A same-origin request may come without Origin; the Referer names the page.
    call.origin = std::string(origin);
  }
  call.local = call.origin == origin && on_origin(origin, request.page);
  call.headers = std::move(request.headers);
  return call;
}

std::variant<CommandCall, IpcRefusal> read_ipc_call(std::map<std::string, std::string> headers,
                                                    const IpcBodyReader& read_body, std::string page,
                                                    std::string_view origin, std::string_view key) {
  // A request without the key is refused before its body, of any size, is read.
  if (auto refused = refuse_ipc_head(headers, key)) return *refused;
  auto body = read_body();
  if (!body) return IpcRefusal{400, "unreadable request body"};
  return read_ipc_call(IpcRequest{std::move(headers), std::move(*body), std::move(page)}, origin, key);
}

IpcAnswerHead ipc_answer_head(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Bytes:
      return {"application/octet-stream", "bytes"};
    case Reply::Kind::Error:
      return {"application/json", "error"};
    case Reply::Kind::Json:
      break;
  }
  return {"application/json", "json"};
}

}  // namespace shell
