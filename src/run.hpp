#pragma once
// The program's start-up: the builder, the context thread and the hand-over to the event loop.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace pelmora {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// At most 15 characters: the kernel's limit for a thread name.
inline constexpr const char* kContextThreadName = "gen-app-context";

// A joinable thread with a name and an explicit stack size, running one function to its result.
template <class T>
class NamedThread {
 public:
  NamedThread(NamedThread&& other) noexcept : id_(other.id_), state_(std::move(other.state_)) {}
  NamedThread(const NamedThread&) = delete;
  ~NamedThread() {
    if (state_) pthread_detach(id_);
  }

  // Waits without a time limit: the thread's result, or an error when its function failed.
  shell::Result<T> join() {
    auto state = std::move(state_);
    pthread_join(id_, nullptr);
    if (state->value) return std::move(*state->value);
    return shell::err(state->failure);
  }

  struct State {
    std::function<T()> fn;
    std::string name;
    std::optional<T> value;
    std::string failure;
  };
  NamedThread(pthread_t id, std::unique_ptr<State> state) : id_(id), state_(std::move(state)) {}

 private:
  pthread_t id_;
  std::unique_ptr<State> state_;
};

// Starts fn on a new thread with the given name and stack size; the system's error text when
// the thread cannot be created.
template <class T, class F>
shell::Result<NamedThread<T>> spawn_named_thread(const char* name, std::size_t stack_size, F fn) {
  using State = typename NamedThread<T>::State;
  auto state = std::make_unique<State>();
  state->fn = std::move(fn);
  state->name = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t id{};
  if (rc == 0) {
    rc = pthread_create(
        &id, &attr,
        [](void* p) -> void* {
          auto* s = static_cast<State*>(p);
          pthread_setname_np(pthread_self(), s->name.c_str());
          try {
            s->value.emplace(s->fn());
          } catch (const std::exception& e) {
            s->failure = e.what();
          } catch (...) {
            s->failure = "unknown failure";
          }
          return nullptr;
        },
        state.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return shell::err(std::strerror(rc));
  return NamedThread<T>(id, std::move(state));
}

// Does nothing and reports success.
shell::Result<void> setup_hook(shell::App& app);

// Builds the application context (runs on the context thread).
shell::AppContext context_thread_body();

// Builds the context on its own thread and waits for it. Fatal (exit 101) when the thread
// cannot be created or the context build fails.
shell::AppContext build_context_on_thread();

// Registers the program's services (dialog, file system, process, updater, in this order), the
// command handler and the start-up hook.
void assemble(shell::Builder& builder);

// Assembles the application and runs it; the process ends inside the event loop.
[[noreturn]] void run();

// The program's main function.
void app_main();

}  // namespace pelmora
