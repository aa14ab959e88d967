#pragma once
// A service offered to the pages ("plugin:NAME|operation") and what the application offers it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell {

class Platform;
class TaskRuntime;

// What a running application offers its services.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual const AppContext& context() const = 0;
  virtual Platform& platform() = 0;
  // Runs fn on the main thread (from any thread).
  virtual void post_main(std::function<void()> fn) = 0;
  // Another registered service by name, or nullptr.
  virtual class Service* service(std::string_view name) = 0;
  // Streams one message to a channel the page created (see frontend/lib/shell.ts).
  virtual void send_channel(std::uint32_t channel_id, const Json& message) = 0;
  // The program's command line as it was started (argv[0] first), for a restart.
  virtual const std::vector<std::string>& args() const = 0;
  // Ends the process with this exit code, from any thread.
  [[noreturn]] virtual void exit(int code) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The name in "plugin:NAME|op" and in the configuration's service settings.
  virtual std::string_view name() const = 0;
  // Called once while the application is built, with the configuration's entry for name()
  // (null when there is none).
  virtual Result<void> init(ServiceHost& host, const Json& settings) {
    (void)host;
    (void)settings;
    return {};
  }
  // One granted call; `operation` is the text after "|". Called on the main thread; must not
  // block it. Every call is answered exactly once through call.responder.
  virtual void call(std::string_view operation, CommandCall call) = 0;
};

}  // namespace shell
