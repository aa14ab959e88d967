#pragma once
// The local origin pelmora://localhost: the embedded front-end and the command transport.
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace shell::linux_backend {

inline constexpr std::string_view kScheme = "pelmora";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "pelmora://localhost";
// Commands are POSTed here; the name travels percent-encoded in kCommandHeader, the reply kind
// ("json", "bytes" or "error") comes back in kReplyHeader.
inline constexpr std::string_view kIpcPath = "/__pelmora_ipc__";
inline constexpr std::string_view kCommandHeader = "Pelmora-Command";
inline constexpr std::string_view kKeyHeader = "Pelmora-Invoke-Key";
inline constexpr std::string_view kReplyHeader = "Pelmora-Reply";

// True when the address is a page of the local origin ("pelmora://localhost/...").
inline bool on_local_origin(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

class LocalOrigin {
 public:
  // Receives each transported call (main thread). `labels` names the window and web view of a
  // request's web view.
  using CallSink = std::function<void(CommandCall)>;
  using Labels = std::function<bool(WebKitWebView*, std::string& window, std::string& webview)>;

  LocalOrigin(const FileTable* files, std::string invoke_key, CallSink sink, Labels labels);

  // Registers the scheme on the context: secure, CORS-enabled, display-isolated.
  void install(WebKitWebContext* context);

  // The script injected at document start into the top frame of the origin's pages.
  std::string bridge_script() const;

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void handle(WebKitURISchemeRequest* request);
  void serve(WebKitURISchemeRequest* request, std::string_view path, bool head);
  void ipc(WebKitURISchemeRequest* request);

  const FileTable* files_;
  std::string invoke_key_;
  CallSink sink_;
  Labels labels_;
};

// Percent-decoding of a URL path or header value; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace shell::linux_backend
