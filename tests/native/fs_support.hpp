#pragma once
// Test helpers for the shell's services: a call whose reply is awaited, and a temporary folder.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "shell/ipc.hpp"
#include "shell/platform.hpp"
#include "shell/service.hpp"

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

// What host.exit() throws in tests, so the call does not return.
struct Exited {
  int code;
};

// A platform whose open dialog answers from a script and whose secret store is a map.
struct ScriptedPlatform : shell::Platform {
  std::vector<std::optional<std::vector<std::string>>> answers;  // one per dialog, in order
  std::vector<shell::OpenDialogOptions> asked;
  std::map<std::string, std::string> secrets;
  std::optional<std::string> failure;  // every secret operation fails with it
  std::vector<std::string> log;        // "load KEY", "save KEY", "clear KEY"
  std::vector<std::thread::id> threads;  // where each secret operation ran
  std::mutex m;

  std::vector<shell::Result<bool>> message_answers;  // one per message box, in order
  std::vector<shell::MessageDialogOptions> messages;
  std::vector<shell::Result<std::optional<std::string>>> save_answers;  // one per save dialog
  std::vector<shell::SaveDialogOptions> saves;

  void message_dialog(const shell::MessageDialogOptions& o, std::function<void(shell::Result<bool>)> done) override {
    messages.push_back(o);
    auto answer = message_answers.empty() ? shell::Result<bool>(false) : message_answers.front();
    if (!message_answers.empty()) message_answers.erase(message_answers.begin());
    done(answer);
  }
  void save_dialog(const shell::SaveDialogOptions& o,
                   std::function<void(shell::Result<std::optional<std::string>>)> done) override {
    saves.push_back(o);
    auto answer = save_answers.empty() ? shell::Result<std::optional<std::string>>(std::nullopt) : save_answers.front();
    if (!save_answers.empty()) save_answers.erase(save_answers.begin());
    done(answer);
  }
  void open_dialog(const shell::OpenDialogOptions& o,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    asked.push_back(o);
    auto answer = answers.empty() ? std::nullopt : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    done(answer);
  }
  shell::Result<std::optional<std::string>> secret_load(const std::string& key) override {
    std::lock_guard lock(m);
    log.push_back("load " + key);
    threads.push_back(std::this_thread::get_id());
    if (failure) return shell::err(*failure);
    auto it = secrets.find(key);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  shell::Result<void> secret_save(const std::string& key, const std::string& value) override {
    std::lock_guard lock(m);
    log.push_back("save " + key);
    threads.push_back(std::this_thread::get_id());
    if (failure) return shell::err(*failure);
    secrets[key] = value;
    return {};
  }
  shell::Result<void> secret_clear(const std::string& key) override {
    std::lock_guard lock(m);
    log.push_back("clear " + key);
    threads.push_back(std::this_thread::get_id());
    if (failure) return shell::err(*failure);
    secrets.erase(key);
    return {};
  }
};

// A host with a fixed context, the given platform and services, and an exit that throws.
struct FakeHost : shell::ServiceHost {
  shell::AppContext ctx;
  shell::Platform* platform_ = nullptr;
  std::map<std::string, shell::Service*, std::less<>> services;
  std::vector<std::string> argv = {"/opt/pelmora/pelmora-forms", "--flag", "two words"};
  // Messages sent to channels, in order.
  std::mutex channel_m;
  std::condition_variable channel_cv;
  std::vector<std::pair<std::uint32_t, shell::Json>> channel;

  const shell::AppContext& context() const override { return ctx; }
  shell::Platform& platform() override { return *platform_; }
  void post_main(std::function<void()> fn) override { fn(); }
  shell::Service* service(std::string_view name) override {
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second;
  }
  void send_channel(std::uint32_t id, const shell::Json& message) override {
    std::lock_guard lock(channel_m);
    channel.emplace_back(id, message);
    channel_cv.notify_all();
  }
  // Waits until `done` holds for the channel messages so far.
  template <class Pred>
  bool wait_channel(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(channel_m);
    return channel_cv.wait_for(lock, timeout, [&] { return done(channel); });
  }
  const std::vector<std::string>& args() const override { return argv; }
  [[noreturn]] void exit(int code) override { throw Exited{code}; }
};

}  // namespace svc_test
