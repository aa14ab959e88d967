#pragma once
// Test helpers for the shell's services: a call whose reply is awaited, and a temporary folder.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/ipc.hpp"

namespace svc_test {

struct Awaited {
  std::mutex m;
  std::condition_variable cv;
  std::optional<shell::Reply> reply;

  shell::Reply wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, timeout, [&] { return reply.has_value(); })) throw std::runtime_error("no reply");
    return *reply;
  }
};

inline shell::CommandCall make_call(std::string name, shell::Payload args, std::shared_ptr<Awaited> out,
                                    std::string window = "main", bool local = true) {
  shell::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window = window;
  call.webview = window;
  call.local = local;
  call.origin = local ? "pelmora://localhost" : "https://elsewhere.example";
  call.responder = shell::Responder([out](shell::Reply r) {
    std::lock_guard lock(out->m);
    out->reply = std::move(r);
    out->cv.notify_all();
  });
  return call;
}

inline bool is_error(const shell::Reply& r) { return r.kind == shell::Reply::Kind::Error; }
inline std::string error_text(const shell::Reply& r) {
  return r.kind == shell::Reply::Kind::Error ? shell::Json::parse(r.json_text).get<std::string>() : std::string();
}
inline shell::Json json_of(const shell::Reply& r) { return shell::Json::parse(r.json_text); }

// A fresh folder, removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag) {
    path = std::filesystem::temp_directory_path() /
           (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    path = std::filesystem::canonical(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  void write(const std::string& rel, const std::string& content) const {
    auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
};

}  // namespace svc_test
