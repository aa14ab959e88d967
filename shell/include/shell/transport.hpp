#pragma once
// The command transport between a page of the local origin and the shell, the same on every
// back-end: the page POSTs to kIpcPath on its own origin, the command name percent-encoded in
// kCommandHeader, the call key in kKeyHeader, the body JSON text or raw bytes
// (application/octet-stream); the answer carries the reply kind ("json", "bytes" or "error") in
// kReplyHeader.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/ipc.hpp"

namespace shell {

inline constexpr std::string_view kIpcPath = "/__pelmora_ipc__";
inline constexpr std::string_view kCommandHeader = "Pelmora-Command";
inline constexpr std::string_view kKeyHeader = "Pelmora-Invoke-Key";
inline constexpr std::string_view kReplyHeader = "Pelmora-Reply";

// True when `uri` is a page of `origin` ("SCHEME://HOST"): the origin followed by "/".
bool on_origin(std::string_view origin, std::string_view uri);

// The address of a window's start page on `origin`: "index.html" (or nothing) is the root.
std::string start_page(std::string_view origin, std::string_view url);

// A fresh random call key (32 hex digits), made once per run.
std::string random_invoke_key();

// The document-start script that defines window.__PELMORA__ in the top frame of `origin`'s
// pages; it does nothing in frames and on other origins.
std::string bridge_script(std::string_view origin, std::string_view key);

// The script that hands `message` to the page's callback `channel_id` (registerCallback).
std::string channel_script(std::uint32_t channel_id, const Json& message);

// Why a transported call is refused before it reaches the router.
struct IpcRefusal {
  int status;
  std::string text;
};

// The refusal that a request's headers (lower-case names) decide alone: a missing or wrong call
// key, a missing or malformed command name. A transport checks it before it reads the body, so
// the body of a caller without the key is never read. Nothing when the headers pass.
std::optional<IpcRefusal> refuse_ipc_head(const std::map<std::string, std::string>& headers, std::string_view key);

// What the transport saw of one request to kIpcPath.
struct IpcRequest {
  std::map<std::string, std::string> headers;  // lower-case names
  Bytes body;
  std::string page;  // the address of the calling web view's current document
};

// Checks the key, decodes the name and the arguments, and tells the caller's origin (the Origin
// header, else a Referer on `origin`) and whether it is the local origin's page. The call's
// window, web view and responder are the transport's to fill in.
std::variant<CommandCall, IpcRefusal> read_ipc_call(IpcRequest request, std::string_view origin,
                                                    std::string_view key);

// The same for a request whose body is still to be read: `read_body` gives it (nothing when it
// cannot be read, refused with 400), and is called only once the headers pass refuse_ipc_head.
using IpcBodyReader = std::function<std::optional<Bytes>()>;
std::variant<CommandCall, IpcRefusal> read_ipc_call(std::map<std::string, std::string> headers,
                                                    const IpcBodyReader& read_body, std::string page,
                                                    std::string_view origin, std::string_view key);

// The HTTP answer to a reply: status 200, this content type, kReplyHeader set to `kind`, and as
// body reply.bytes (Kind::Bytes) or reply.json_text.
struct IpcAnswerHead {
  std::string_view content_type;
  std::string_view kind;
};
IpcAnswerHead ipc_answer_head(const Reply& reply);

}  // namespace shell
