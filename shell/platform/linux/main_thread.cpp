#include "main_thread.hpp"

#include <glib.h>

#include <exception>

#include "shell/app.hpp"

namespace shell::linux_backend {

void on_main_thread(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // Nothing may unwind into the main loop: a failure here ends the program.
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (...) {
          fatal("a task on the main thread failed: " + describe_exception(std::current_exception()));
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace shell::linux_backend
