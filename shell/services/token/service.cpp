#include "shell/services/token.hpp"

#include <cstdio>
#include <deque>
#include <algorithm>
#include <exception>
#include <optional>
#include <mutex>
#include <thread>

#include "shell/acl.hpp"
#include "shell/args.hpp"
#include "shell/platform.hpp"

namespace shell {

namespace {
constexpr std::string_view kTokenKey = "authToken";

void overwrite(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}
}  // namespace

// Runs jobs one after the other on a worker thread that lives while there is work. A worker that
// cannot be started answers the calls waiting for it with the reason, and the next call tries
// again.
struct TokenService::Queue {
  struct Job {
    std::function<void()> run;
    Responder responder;
  };
  std::mutex m;
  std::deque<Job> jobs;
  bool running = false;
  ThreadStarter start;
  // The token of this run, when the platform's store could not keep it: held in memory only, so
  // the sign-in works until the program ends.
  std::optional<std::string> unkept;

  void post(const std::shared_ptr<Queue>& self, Job job) {
    std::deque<Job> failed;
    std::string why;
    {
      std::lock_guard lock(m);
      jobs.push_back(std::move(job));
      if (running) return;
      running = true;
      try {
        start([self] { self->work(); });
        return;
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "unknown error";
      }
      running = false;
      failed.swap(jobs);
    }
    for (auto& j : failed) j.responder.send(Reply::error("the token storage could not start its worker: " + why));
  }

  void work() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(m);
        if (jobs.empty()) {
          running = false;
          return;
        }
        next = std::move(jobs.front().run);
        jobs.pop_front();
      }
      next();
    }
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
  Queue* q = queue_.get();
  Responder responder = call.responder;
  auto run = [platform, q, op, key = *key, value = std::move(value), call = std::move(call)]() mutable {
    if (op == "load") {
      if (q->unkept) return call.resolve_json_text(Json(*q->unkept).dump());
      auto r = platform->secret_load(key);
      if (!r) return call.reject(r.error());
      if (!*r) return call.resolve(nullptr);
      try {
        call.resolve_json_text(Json(**r).dump());
      } catch (const Json::exception&) {
        call.reject("the stored token is not valid text");
      }
      overwrite(**r);
      return;
    }
    if (op == "save") {
      auto r = platform->secret_save(key, value);
      if (q->unkept) overwrite(*q->unkept);
      q->unkept.reset();
      if (!r) {
        // Signing in still works; the token is then not kept across restarts.
        std::fprintf(stderr, "token storage: %s; the token is kept in memory until the program ends\n",
                     r.error().c_str());
        q->unkept = std::move(value);
      }
      overwrite(value);
      return call.resolve(nullptr);
    }
    if (q->unkept) overwrite(*q->unkept);
    q->unkept.reset();
    auto r = platform->secret_clear(key);
    if (!r) return call.reject(r.error());
    call.resolve(nullptr);
  };
  queue_->post(queue_, Queue::Job{std::move(run), std::move(responder)});
}

}  // namespace shell
