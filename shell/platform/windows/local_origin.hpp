#pragma once
// The local origin http://pelmora.localhost on WebView2: every request to it is answered by a
// web-resource-requested handler, files from the embedded table, commands through the shared
// transport with a deferral. The host must stay the same in every version: the page's local
// storage belongs to the origin.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <string_view>

#include <WebView2.h>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/transport.hpp"

namespace shell::windows_backend {

inline constexpr std::string_view kOrigin = "http://pelmora.localhost";

inline bool on_local_origin(std::string_view uri) { return on_origin(kOrigin, uri); }

// The main frame and frames may load the local origin and about:blank, nothing else.
bool navigation_allowed(std::string_view uri);

// Refuses navigations and frames off the local origin and every new window.
HRESULT install_navigation_policy(ICoreWebView2* view);
HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
HRESULT on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);

class LocalOrigin {
 public:
  // Receives each transported call, on the main thread.
  using CallSink = std::function<void(CommandCall)>;
  // Runs fn on the main thread, from any thread.
  using PostMain = std::function<void(std::function<void()>)>;
  // The address of the web view's current top-level document.
  using PageSource = std::function<std::string()>;
  // Runs fn on a worker thread.
  using Background = std::function<void(std::function<void()>)>;

  LocalOrigin(const FileTable* files, std::string invoke_key, CallSink sink, PostMain post_main, PageSource page,
              Background background = in_background);

  // The shell's task runtime.
  static void in_background(std::function<void()> fn);

  // Adds the filter for the origin and the handler; responses are made by `env`.
  HRESULT install(ICoreWebView2* view, ICoreWebView2Environment* env);

  // Answers one request (main thread). Commands are answered later through a deferral.
  HRESULT handle(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args);

  std::string bridge_script() const { return shell::bridge_script(kOrigin, invoke_key_); }

  // Answers every call still waiting for its reply with the error `text`: the page that made
  // them is gone. A reply that comes later is dropped (main thread).
  void fail_pending(const std::string& text);

 private:
  struct Answer;
  struct Pending;
  struct Incoming;
  void ipc(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args,
           ICoreWebView2WebResourceRequest* request);
  void parse(std::shared_ptr<Incoming> in);
  void dispatch(std::uint64_t id, Pending& pending, const Responder& responder,
                std::variant<CommandCall, IpcRefusal> read);

  const FileTable* files_;
  std::string invoke_key_;
  CallSink sink_;
  PostMain post_main_;
  PageSource page_;
  Background background_;
  std::uint64_t last_call_ = 0;
  std::map<std::uint64_t, Responder> waiting_;  // calls not answered yet (main thread)
};

}  // namespace shell::windows_backend
