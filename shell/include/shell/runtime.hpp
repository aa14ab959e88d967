#pragma once
// The shell's task runtime: worker threads for short jobs, a growing pool for blocking work.
//
// Every job gets a numeric id. The spawner gets a JoinHandle that it may drop (the job runs on),
// wait on, or continue with then() without holding a thread. A job that throws ends with the
// text "task ID panicked with message \"...\"" (or "task ID panicked" when the thrown value
// carries no message); a job that never started because it was aborted or the runtime shut
// down ends with "task ID was cancelled".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shell/result.hpp"

namespace shell {

using TaskId = std::uint64_t;

namespace detail {

// "task ID panicked with message \"...\"" for the exception in flight.
std::string panic_text(TaskId id, std::exception_ptr error);
std::string cancelled_text(TaskId id);
// The text as a double-quoted literal with backslash escapes.
std::string debug_quote(std::string_view text);
TaskId next_task_id();

struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;     // runs the function and settles the outcome
  virtual void cancel() = 0;  // settles the outcome as cancelled without running
};

template <class T>
struct TaskState {
  explicit TaskState(TaskId i) : id(i) {}
  const TaskId id;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<T>> outcome;
  std::function<void(Result<T>)> cont;
  bool finished = false;
  std::atomic<bool> abort_requested{false};

  void finish(Result<T> r) {
    std::function<void(Result<T>)> c;
    {
      std::lock_guard lock(m);
      finished = true;
      if (cont) {
        c = std::move(cont);
        cont = nullptr;
      } else {
        outcome.emplace(std::move(r));
        cv.notify_all();
        return;
      }
    }
    c(std::move(r));
  }
};

template <class F, class T>
class TaskJob final : public Job {
 public:
  TaskJob(F fn, std::shared_ptr<TaskState<T>> state) : fn_(std::move(fn)), state_(std::move(state)) {}

  void run() override {
    if (state_->abort_requested.load()) return cancel();
    std::optional<Result<T>> r;
    try {
      if constexpr (std::is_void_v<T>) {
        fn_();
        r.emplace();
      } else {
        r.emplace(fn_());
      }
    } catch (...) {
      r.emplace(err(panic_text(state_->id, std::current_exception())));
    }
    state_->finish(std::move(*r));
  }
  void cancel() override { state_->finish(Result<T>(err(cancelled_text(state_->id)))); }

 private:
  F fn_;
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // Dropping the handle detaches: the job runs on and its outcome is discarded.
  ~JoinHandle() = default;

  bool valid() const { return state_ != nullptr; }
  TaskId id() const { return state_ ? state_->id : 0; }

  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->m);
    return state_->finished;
  }

  // Blocks until the job has ended and takes its outcome; the handle is empty afterwards.
  Result<T> wait() {
    if (!state_) return err("task handle is empty");
    auto s = std::move(state_);
    std::unique_lock lock(s->m);
    s->cv.wait(lock, [&] { return s->outcome.has_value(); });
    Result<T> r = std::move(*s->outcome);
    s->outcome.reset();
    return r;
  }

  // Hands the outcome to fn once the job has ended: on the thread that ends it, or at once on
  // this thread when it has already ended. The handle is empty afterwards.
  void then(std::function<void(Result<T>)> fn) {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->m);
    if (s->outcome) {
      Result<T> r = std::move(*s->outcome);
      s->outcome.reset();
      lock.unlock();
      fn(std::move(r));
      return;
    }
    s->cont = std::move(fn);
  }

  // Cancels the job if it has not started yet; a running job runs to its end.
  void abort() {
    if (state_) state_->abort_requested.store(true);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

class TaskRuntime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: one per hardware thread
    unsigned max_blocking = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  // Shuts down: queued jobs end as cancelled, running ones are waited for.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // The process-wide runtime, started on first use and kept for the life of the process.
  static TaskRuntime& global();

  template <class F>
  auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    return submit_fn(std::move(fn), false);
  }

  // For work that blocks (child processes, files, secret storage): runs on a pool that grows
  // as needed, so it never starves the worker threads.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    return submit_fn(std::move(fn), true);
  }

  // Stops taking jobs; queued ones end as cancelled. Running jobs are waited for.
  void shutdown();

 private:
  template <class F>
  auto submit_fn(F fn, bool blocking) -> JoinHandle<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
    JoinHandle<T> handle(state);
    submit(std::make_unique<detail::TaskJob<F, T>>(std::move(fn), std::move(state)), blocking);
    return handle;
  }
  void submit(std::unique_ptr<detail::Job> job, bool blocking);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lets work in within a capacity (bytes in memory, turns at a shared folder). Work that does not
// fit waits in the order it came, holding no thread, and starts once earlier work has given back
// what was missing; work whose deadline passes while it waits is told so instead. Thread-safe.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // What admitted work holds; given back when the last copy goes.
  class Ticket {
   public:
    Ticket(std::shared_ptr<State> state, std::uint64_t amount);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::uint64_t amount() const;
    // Gives back all but `amount` (no more than it holds).
    void shrink(std::uint64_t amount);

   private:
    std::shared_ptr<State> state_;
    std::uint64_t amount_;
  };
  using Start = std::function<void(std::shared_ptr<Ticket>)>;

  explicit Admission(std::uint64_t capacity);
  // Work still waiting is dropped unstarted; tickets may outlive the admission.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Runs `start` once `amount` fits (an amount above the capacity waits for all of it): at once
  // on this thread when it fits now, otherwise on the thread that gave back the rest. With a
  // deadline, `expired` runs instead, on the admission's own timer thread, when the deadline
  // passes first.
  void enter(std::uint64_t amount, Start start, std::optional<Clock::time_point> deadline = std::nullopt,
             std::function<void()> expired = {});

  // The work waiting now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
