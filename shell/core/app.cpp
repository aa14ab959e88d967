// The portable part of the application: builder, service registry, start-up rules, fatal exit.
#include "shell/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "environment.hpp"

namespace shell {

Builder::Builder()
    : handler_([](CommandCall) { return false; }), setup_([](App&) { return Result<void>{}; }) {}

Builder& Builder::plugin(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

App::App(Builder&& builder, AppContext context)
    : context_(std::move(context)),
      services_(std::move(builder.services_)),
      handler_(std::move(builder.handler_)),
      setup_(std::move(builder.setup_)) {
  install_failure_handler();
}

App::~App() = default;

Service* App::service(std::string_view name) {
  for (auto& s : services_)
    if (s->name() == name) return s.get();
  return nullptr;
}

Result<void> App::init_services() {
  for (auto& s : make_standard_services()) services_.push_back(std::move(s));
  for (auto& s : services_) {
    const auto it = context_.config.plugins.find(std::string(s->name()));
    const Json settings = it == context_.config.plugins.end() ? Json() : it->second;
    if (auto r = s->init(*this, settings); !r)
      return err("failed to initialize service " + std::string(s->name()) + ": " + r.error());
  }
  return {};
}

Result<void> App::run_setup_hook() { return setup_ ? setup_(*this) : Result<void>{}; }

Result<void> apply_webview_runtime_folder(const AppConfig& config,
                                          const std::optional<std::filesystem::path>& dir) {
  const auto& mode = config.webview_install_mode;
  if (mode.kind != WebviewInstallMode::Kind::FixedRuntime || !dir) return {};
  // The configured folder and the variable's value are UTF-8 on every platform.
  const std::u8string folder(mode.fixed_runtime_path.begin(), mode.fixed_runtime_path.end());
  const std::u8string value = (*dir / std::filesystem::path(folder)).u8string();
  return set_environment_variable("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::string(value.begin(), value.end()));
}

void fatal(std::string_view message, SourcePosition where) {
  std::fprintf(stderr, "thread '%s' failed at %s:%u:%u:\n%.*s\n", current_thread_name().c_str(),
               where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  end_process(101);
}

namespace {

struct EndHooks {
  std::mutex m;
  std::vector<std::function<void()>> hooks;
  std::atomic<bool> ran{false};
};

EndHooks& end_hooks() {
  static auto* hooks = new EndHooks;  // used until the very end
  return *hooks;
}

}  // namespace

void at_process_end(std::function<void()> hook) {
  EndHooks& e = end_hooks();
  std::lock_guard lock(e.m);
  e.hooks.push_back(std::move(hook));
}

void end_process(int code) {
  EndHooks& e = end_hooks();
  if (!e.ran.exchange(true)) {
    // A thread ending the process while another adds a hook must not wait for it long.
    std::unique_lock lock(e.m, std::defer_lock);
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.owns_lock()) {
      for (auto& hook : e.hooks) {
        try {
          hook();
        } catch (...) {
        }
      }
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string describe_exception(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an unknown failure";
}

void install_failure_handler() {
  std::set_terminate([] {
    const std::exception_ptr error = std::current_exception();
    if (!error) fatal("the program was ended without a failure to name");
    fatal("uncaught exception: " + describe_exception(error));
  });
}

}  // namespace shell
