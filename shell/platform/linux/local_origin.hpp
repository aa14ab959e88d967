#pragma once
// The local origin pelmora://localhost: the embedded front-end and the command transport.
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/transport.hpp"

namespace shell::linux_backend {

inline constexpr std::string_view kScheme = "pelmora";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "pelmora://localhost";

// True when the address is a page of the local origin ("pelmora://localhost/...").
inline bool on_local_origin(std::string_view uri) { return on_origin(kOrigin, uri); }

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
  std::string bridge_script() const { return shell::bridge_script(kOrigin, invoke_key_); }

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

}  // namespace shell::linux_backend
