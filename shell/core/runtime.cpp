#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace shell {

namespace detail {

std::string debug_quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string panic_text(TaskId id, std::exception_ptr error) {
  std::string head = "task " + std::to_string(id) + " panicked";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return head + " with message " + debug_quote(e.what());
  } catch (const std::string& s) {
    return head + " with message " + debug_quote(s);
  } catch (const char* s) {
    if (s) return head + " with message " + debug_quote(s);
  } catch (...) {
  }
  return head;
}

std::string cancelled_text(TaskId id) { return "task " + std::to_string(id) + " was cancelled"; }

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// Runs a job; a continuation that throws must not take the thread down.
void run_job(detail::Job& job) {
  try {
    job.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task continuation failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task continuation failed\n");
  }
}

void cancel_job(detail::Job& job) {
  try {
    job.cancel();
  } catch (...) {
    std::fprintf(stderr, "task continuation failed\n");
  }
}

}  // namespace

struct TaskRuntime::Impl {
  Options options;
  std::mutex m;
  bool stopping = false;

  // Worker threads.
  std::condition_variable work_cv;
  std::deque<std::unique_ptr<detail::Job>> work;
  std::vector<std::thread> workers;

  // Blocking pool: threads are detached; `blocking_threads` counts the live ones.
  std::condition_variable blocking_cv;
  std::condition_variable blocking_done_cv;
  std::deque<std::unique_ptr<detail::Job>> blocking;
  unsigned blocking_threads = 0;
  unsigned blocking_idle = 0;

  void worker_loop() {
    for (;;) {
      std::unique_ptr<detail::Job> job;
      {
        std::unique_lock lock(m);
        work_cv.wait(lock, [&] { return stopping || !work.empty(); });
        if (work.empty()) return;
        job = std::move(work.front());
        work.pop_front();
      }
      run_job(*job);
    }
  }

  void blocking_loop() {
    std::unique_lock lock(m);
    for (;;) {
      if (blocking.empty()) {
        if (stopping) break;
        ++blocking_idle;
        bool got = blocking_cv.wait_for(lock, options.blocking_keep_alive,
                                        [&] { return stopping || !blocking.empty(); });
        --blocking_idle;
        if (!got) break;  // idle for too long
        continue;
      }
      auto job = std::move(blocking.front());
      blocking.pop_front();
      lock.unlock();
      run_job(*job);
      job.reset();
      lock.lock();
    }
    --blocking_threads;
    blocking_done_cv.notify_all();
  }
};

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  unsigned n = options.workers ? options.workers : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  if (impl_->options.max_blocking == 0) impl_->options.max_blocking = 1;
  impl_->workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

TaskRuntime& TaskRuntime::global() {
  // Never destroyed: jobs may still run while the process exits.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

void TaskRuntime::submit(std::unique_ptr<detail::Job> job, bool blocking) {
  Impl& s = *impl_;
  std::unique_lock lock(s.m);
  if (s.stopping) {
    lock.unlock();
    cancel_job(*job);
    return;
  }
  if (!blocking) {
    s.work.push_back(std::move(job));
    s.work_cv.notify_one();
    return;
  }
  s.blocking.push_back(std::move(job));
  if (s.blocking_idle >= s.blocking.size() || s.blocking_threads >= s.options.max_blocking) {
    s.blocking_cv.notify_one();
    return;
  }
  ++s.blocking_threads;
  try {
    std::thread([impl = impl_.get()] { impl->blocking_loop(); }).detach();
  } catch (...) {
    --s.blocking_threads;
    if (s.blocking_threads == 0) {
      // No thread to run it: fail the job rather than leaving it queued forever.
      auto j = std::move(s.blocking.back());
      s.blocking.pop_back();
      lock.unlock();
      cancel_job(*j);
    }
  }
}

void TaskRuntime::shutdown() {
  Impl& s = *impl_;
  std::deque<std::unique_ptr<detail::Job>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.m);
    if (s.stopping && s.workers.empty()) return;
    s.stopping = true;
    dropped = std::move(s.work);
    s.work.clear();
    for (auto& j : s.blocking) dropped.push_back(std::move(j));
    s.blocking.clear();
    workers = std::move(s.workers);
    s.workers.clear();
  }
  s.work_cv.notify_all();
  s.blocking_cv.notify_all();
  for (auto& j : dropped) cancel_job(*j);
  for (auto& t : workers)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  std::unique_lock lock(s.m);
  s.blocking_done_cv.wait(lock, [&] { return s.blocking_threads == 0; });
}

struct Admission::State {
  struct Waiter {
    std::uint64_t amount;
    Start start;
    std::optional<Clock::time_point> deadline;
    std::function<void()> expired;
  };
  using Admitted = std::vector<std::pair<Start, std::shared_ptr<Ticket>>>;

  explicit State(std::uint64_t c) : capacity(c) {}

  const std::uint64_t capacity;
  mutable std::mutex m;
  std::condition_variable timer_cv;
  std::uint64_t used = 0;
  std::deque<Waiter> waiting;
  std::thread timer;
  bool stopping = false;

  // Takes the waiters at the front that fit now, in order. Called with `m` held.
  void admit(const std::shared_ptr<State>& self, Admitted& out) {
    while (!waiting.empty()) {
      const std::uint64_t want = std::min(waiting.front().amount, capacity);
      if (used != 0 && want > capacity - used) break;
      used += want;
      out.emplace_back(std::move(waiting.front().start), std::make_shared<Ticket>(self, want));
      waiting.pop_front();
    }
  }

  static void run(Admitted& admitted) {
    for (auto& [start, ticket] : admitted) {
      try {
        start(std::move(ticket));
      } catch (...) {
        std::fprintf(stderr, "admitted work failed to start\n");
      }
    }
  }

  void give_back(const std::shared_ptr<State>& self, std::uint64_t amount) {
    Admitted admitted;
    {
      std::lock_guard lock(m);
      used -= std::min(used, amount);
      admit(self, admitted);
    }
    run(admitted);
  }

  // Ends the waiters whose deadline has passed, until the admission goes.
  void timer_loop(const std::weak_ptr<State>& weak) {
    std::unique_lock lock(m);
    while (!stopping) {
      std::optional<Clock::time_point> next;
      for (const auto& w : waiting)
        if (w.deadline && (!next || *w.deadline < *next)) next = w.deadline;
      if (!next) {
        timer_cv.wait(lock);
        continue;
      }
      if (Clock::now() < *next) {
        timer_cv.wait_until(lock, *next);
        continue;
      }
      std::vector<std::function<void()>> expired;
      const auto now = Clock::now();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->deadline && *it->deadline <= now) {
          expired.push_back(std::move(it->expired));
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      // A large waiter that left may let smaller ones behind it in.
      Admitted admitted;
      if (auto self = weak.lock()) admit(self, admitted);
      lock.unlock();
      for (auto& fn : expired) {
        try {
          if (fn) fn();
        } catch (...) {
          std::fprintf(stderr, "expired work failed to end\n");
        }
      }
      run(admitted);
      lock.lock();
    }
  }
};

Admission::Ticket::Ticket(std::shared_ptr<State> state, std::uint64_t amount)
    : state_(std::move(state)), amount_(amount) {}

Admission::Ticket::~Ticket() { state_->give_back(state_, amount_); }

std::uint64_t Admission::Ticket::amount() const { return amount_; }

void Admission::Ticket::shrink(std::uint64_t amount) {
  if (amount >= amount_) return;
  const std::uint64_t surplus = amount_ - amount;
  amount_ = amount;
  state_->give_back(state_, surplus);
}

Admission::Admission(std::uint64_t capacity) : state_(std::make_shared<State>(capacity)) {}

Admission::~Admission() {
  std::deque<State::Waiter> dropped;
  std::thread timer;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    dropped = std::move(state_->waiting);
    state_->waiting.clear();
    timer = std::move(state_->timer);
  }
  state_->timer_cv.notify_all();
  if (timer.joinable()) timer.join();
}

void Admission::enter(std::uint64_t amount, Start start, std::optional<Clock::time_point> deadline,
                      std::function<void()> expired) {
  State::Admitted admitted;
  {
    std::lock_guard lock(state_->m);
    state_->waiting.push_back({amount, std::move(start), deadline, std::move(expired)});
    state_->admit(state_, admitted);
    if (deadline && admitted.empty()) {
      if (!state_->timer.joinable()) {
        std::weak_ptr<State> weak = state_;
        state_->timer = std::thread([raw = state_.get(), weak] { raw->timer_loop(weak); });
      }
      state_->timer_cv.notify_all();
    }
  }
  State::run(admitted);
}

std::size_t Admission::waiting() const {
  std::lock_guard lock(state_->m);
  return state_->waiting.size();
}

}  // namespace shell
