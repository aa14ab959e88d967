#include "shell/services/token.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/acl.hpp"
#include "shell/args.hpp"
#include "shell/platform.hpp"

namespace shell {

namespace {
constexpr std::string_view kTokenKey = "authToken";
}

// Runs jobs one after the other on a worker thread that lives while there is work.
struct TokenService::Queue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  bool running = false;
  ThreadStarter start;

  static void post(const std::shared_ptr<Queue>& q, std::function<void()> job) {
    std::lock_guard lock(q->m);
    q->jobs.push_back(std::move(job));
    if (q->running) return;
    q->running = true;
    q->start([q] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard lock(q->m);
          if (q->jobs.empty()) {
            q->running = false;
            return;
          }
          next = std::move(q->jobs.front());
          q->jobs.pop_front();
        }
        next();
      }
    });
  }
};

TokenService::TokenService()
    : TokenService([](std::function<void()> work) { std::thread(std::move(work)).detach(); }) {}

TokenService::TokenService(ThreadStarter start) : queue_(std::make_shared<Queue>()) { queue_->start = std::move(start); }
TokenService::~TokenService() = default;

Result<void> TokenService::init(ServiceHost& host, const Json&) {
  host_ = &host;
  return {};
}

void TokenService::call(std::string_view operation, CommandCall call) {
  if (call.window != "main" || !call.local) return call.reject(acl_refusal(call.name));
  const std::string op(operation);
  if (op != "load" && op != "save" && op != "clear")
    return call.reject("token operation " + op + " is not available");
  auto key = arg_string(call, "key");
  if (!key) return call.reject(key.error());
  if (*key != kTokenKey) return call.reject("the token storage keeps only the key \"authToken\"");
  std::string value;
  if (op == "save") {
    auto v = arg_string(call, "value");
    if (!v) return call.reject(v.error());
    if (v->find('\0') != std::string::npos) return call.reject("the token cannot hold a NUL character");
    value = std::move(*v);
  }
  Platform* platform = &host_->platform();
  Queue::post(queue_, [platform, op, key = *key, value = std::move(value), call = std::move(call)]() mutable {
    if (op == "load") {
      auto r = platform->secret_load(key);
      if (!r) return call.reject(r.error());
      if (!*r) return call.resolve(nullptr);
      try {
        call.resolve_json_text(Json(**r).dump());
      } catch (const Json::exception&) {
        call.reject("the stored token is not valid text");
      }
      std::fill((*r)->begin(), (*r)->end(), '\0');
      return;
    }
    Result<void> r = op == "save" ? platform->secret_save(key, value) : platform->secret_clear(key);
    std::fill(value.begin(), value.end(), '\0');
    if (!r) return call.reject(r.error());
    call.resolve(nullptr);
  });
}

}  // namespace shell
