#pragma once
// Test helpers: a command call whose reply is captured.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/ipc.hpp"

namespace bridge_test {

struct Captured {
  std::mutex m;
  std::condition_variable cv;
  std::vector<shell::Reply> replies;
  std::thread::id thread;

  // Waits up to `timeout` for the first reply.
  std::optional<shell::Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, timeout, [&] { return !replies.empty(); })) return std::nullopt;
    return replies.front();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return replies.size();
  }
};

inline shell::CommandCall make_call(std::string name, shell::Payload args, Captured& out,
                                    std::string window = "main", bool local = true) {
  shell::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window = window;
  call.webview = window;
  call.origin = local ? "pelmora://localhost" : "https://elsewhere.example";
  call.local = local;
  call.responder = shell::Responder([&out](shell::Reply r) {
    std::lock_guard lock(out.m);
    out.thread = std::this_thread::get_id();
    out.replies.push_back(std::move(r));
    out.cv.notify_all();
  });
  return call;
}

// The error text of an error reply (carried as a JSON string).
inline std::string error_text(const shell::Reply& r) { return shell::Json::parse(r.json_text).get<std::string>(); }

}  // namespace bridge_test
