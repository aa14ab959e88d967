#pragma once
// The application: a builder that collects services, the command handler and the start-up hook,
// and the running application that owns the context, the services and the event loop.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"
#include "shell/service.hpp"

namespace shell {

class App;
class Router;

// Takes every call that is neither a service call nor a shell facility. Returns false when it
// does not know the name; the call is then refused with "Command NAME not found".
using CommandHandler = std::function<bool(CommandCall)>;
// Runs once the window "main" and its web view exist.
using SetupHook = std::function<Result<void>(App&)>;

enum class RunEvent { Ready, Exit };
using RunCallback = std::function<void(App&, RunEvent)>;

class Builder {
 public:
  // The defaults: no added service, a handler that knows no command, a hook that does nothing.
  Builder();

  Builder& plugin(std::unique_ptr<Service> service);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Takes the context and everything registered so far. Implemented by the platform back-end.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  friend class App;
  std::vector<std::unique_ptr<Service>> services_;
  CommandHandler handler_;
  SetupHook setup_;
};

class App : public ServiceHost {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Enters the event loop on the calling (main) thread. The process ends inside the loop.
  [[noreturn]] virtual void run(RunCallback on_event = {}) = 0;

  const AppContext& context() const override { return context_; }
  Service* service(std::string_view name) override;
  const std::vector<std::string>& args() const override { return args_; }

  // The services in registration order: the added ones, then the shell's standard ones.
  const std::vector<std::unique_ptr<Service>>& services() const { return services_; }
  const CommandHandler& command_handler() const { return handler_; }
  Result<void> run_setup_hook();

 protected:
  App(Builder&& builder, AppContext context);
  // Registers the standard services after the added ones, then initializes every service with
  // its entry of the configuration's service settings.
  Result<void> init_services();
  // init_services(), then every route on `router`: the command handler, each service, and the
  // protected token storage as the facility "shell:token|...".
  Result<void> init_routes(Router& router, Service& token);
  // The window the shell opens by itself at start-up (the first with `create`), or nullptr.
  const WindowConfig* startup_window() const;
  // The name of the web view's data folders: the identifier, else the product name.
  const std::string& data_name() const;
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }

 private:
  AppContext context_;
  std::vector<std::unique_ptr<Service>> services_;
  CommandHandler handler_;
  SetupHook setup_;
  std::vector<std::string> args_;
};

// The shell's own services, in the order they are registered (the channel service last).
const std::vector<std::string_view>& standard_service_names();
std::vector<std::unique_ptr<Service>> make_standard_services();

// The folder that holds the running executable.
Result<std::filesystem::path> resource_dir();

// For the fixed-runtime web-view install mode only: sets WEBVIEW2_BROWSER_EXECUTABLE_FOLDER to
// the resource directory joined with the configured folder. Nothing is set when the resource
// directory is unknown; a failure to set the variable is an error.
Result<void> apply_webview_runtime_folder(const AppConfig& config,
                                          const std::optional<std::filesystem::path>& resource_dir);

// A position in the source, taken where the call is written: std::source_location, or where
// the standard library lacks it (clang 14 over libstdc++ 12, the sanitizer build), a stand-in
// with the file and line and column 0.
#ifdef __cpp_lib_source_location
using SourcePosition = std::source_location;
#else
struct SourcePosition {
  static constexpr SourcePosition current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    SourcePosition p;
    p.file_ = file;
    p.line_ = line;
    return p;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// Writes "thread 'NAME' failed at FILE:LINE:COLUMN:" and the message to standard error and ends
// the process with exit code 101 (through end_process).
[[noreturn]] void fatal(std::string_view message, SourcePosition where = SourcePosition::current());

// Work to do however the process ends through end_process: a window closed, a restart, a handover
// to an installer, a fatal failure. Hooks run once, on the ending thread, in the order added;
// they must be quick and must not wait for other threads.
void at_process_end(std::function<void()> hook);
// Runs the hooks, flushes the standard streams and ends the process at once with the code.
[[noreturn]] void end_process(int code);

// What a caught exception says: its what() text, or "an unknown failure".
std::string describe_exception(std::exception_ptr error);

// Makes an exception that nothing catches (on any thread) a fatal failure naming it, exit code
// 101, in place of the runtime's abort. Installed when an App is made.
void install_failure_handler();

// The name of the calling thread ("main" for the process's first thread).
std::string current_thread_name();

}  // namespace shell
