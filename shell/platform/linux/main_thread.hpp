#pragma once
#include <functional>

namespace shell::linux_backend {

// Runs fn on the main thread: at once when called there inside the loop, otherwise queued to
// the default main context. Safe from any thread.
void on_main_thread(std::function<void()> fn);

}  // namespace shell::linux_backend
