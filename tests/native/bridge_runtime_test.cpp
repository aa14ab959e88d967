// The task runtime: outcomes, ids, detached jobs, continuations and the blocking pool.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/runtime.hpp"

using namespace std::chrono_literals;
using shell::Result;
using shell::TaskRuntime;

namespace {

std::string id_text(std::uint64_t id) { return std::to_string(id); }

TEST(TaskRuntime, ValuesAndIds) {
  auto a = TaskRuntime::global().spawn([] { return 41 + 1; });
  auto b = TaskRuntime::global().spawn_blocking([] { return std::string("done"); });
  EXPECT_GT(a.id(), 0u);
  EXPECT_NE(a.id(), b.id());
  auto ra = a.wait();
  ASSERT_TRUE(ra.ok()) << ra.error();
  EXPECT_EQ(*ra, 42);
  auto rb = b.wait();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(*rb, "done");
  EXPECT_FALSE(a.valid());
}

TEST(TaskRuntime, PanicTexts) {
  auto& rt = TaskRuntime::global();
  auto boom = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  const auto boom_id = boom.id();
  EXPECT_EQ(boom.wait().error(), "task " + id_text(boom_id) + " panicked with message \"boom\"");

  auto escaped = rt.spawn_blocking([] { throw std::logic_error("say \"hi\"\\\n\tnow\x01"); });
  const auto escaped_id = escaped.id();
  EXPECT_EQ(escaped.wait().error(),
            "task " + id_text(escaped_id) + " panicked with message \"say \\\"hi\\\"\\\\\\n\\tnow\\u{1}\"");

  auto silent = rt.spawn([] { throw 42; });
  const auto silent_id = silent.id();
  EXPECT_EQ(silent.wait().error(), "task " + id_text(silent_id) + " panicked");
}

TEST(TaskRuntime, AbortedJobIsCancelled) {
  TaskRuntime rt(TaskRuntime::Options{.workers = 1});
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  auto busy = rt.spawn([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  bool ran = false;
  auto queued = rt.spawn([&ran] { ran = true; });
  queued.abort();
  release.set_value();
  const auto id = queued.id();
  EXPECT_EQ(queued.wait().error(), "task " + id_text(id) + " was cancelled");
  EXPECT_TRUE(busy.wait().ok());
  EXPECT_FALSE(ran);
}

TEST(TaskRuntime, ShutdownCancelsQueuedJobsAndWaitsForRunningOnes) {
  std::promise<Result<int>> queued_outcome;
  std::uint64_t queued_id = 0;
  bool busy_finished = false;
  {
    TaskRuntime rt(TaskRuntime::Options{.workers = 1});
    std::promise<void> started;
    auto busy = rt.spawn([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      busy_finished = true;
    });
    started.get_future().wait();
    auto queued = rt.spawn([] { return 1; });
    queued_id = queued.id();
    queued.then([&](Result<int> r) { queued_outcome.set_value(std::move(r)); });
    // busy is dropped: the runtime still waits for it.
  }
  EXPECT_TRUE(busy_finished);
  auto f = queued_outcome.get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "task " + id_text(queued_id) + " was cancelled");
  // Spawning on a stopped runtime cancels at once.
  TaskRuntime stopped(TaskRuntime::Options{.workers = 1});
  stopped.shutdown();
  auto late = stopped.spawn([] { return 1; });
  const auto late_id = late.id();
  EXPECT_EQ(late.wait().error(), "task " + id_text(late_id) + " was cancelled");
}

TEST(TaskRuntime, JobOutlivesItsDroppedHandle) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<int> result;
  {
    auto handle = TaskRuntime::global().spawn([gate, &result] {
      gate.wait();
      result.set_value(7);
    });
  }  // handle dropped before the job could finish
  std::promise<int> blocking_result;
  {
    auto handle = TaskRuntime::global().spawn_blocking([gate, &blocking_result] {
      gate.wait();
      blocking_result.set_value(8);
    });
  }
  release.set_value();
  auto f = result.get_future();
  auto g = blocking_result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(g.get(), 8);
}

TEST(TaskRuntime, ContinuationRunsWhereTheJobEnds) {
  // Registered before the end: runs on the job's thread.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto pending = TaskRuntime::global().spawn([gate] {
    gate.wait();
    return std::this_thread::get_id();
  });
  std::promise<std::pair<std::thread::id, std::thread::id>> seen;
  pending.then([&seen](Result<std::thread::id> r) { seen.set_value({r.value(), std::this_thread::get_id()}); });
  EXPECT_FALSE(pending.valid());
  release.set_value();
  auto ids = seen.get_future().get();
  EXPECT_EQ(ids.first, ids.second);
  EXPECT_NE(ids.second, std::this_thread::get_id());

  // Registered after the end: runs at once on the caller's thread.
  auto done = TaskRuntime::global().spawn([] { return 3; });
  while (!done.is_finished()) std::this_thread::sleep_for(1ms);
  std::thread::id ran_on;
  int value = 0;
  done.then([&](Result<int> r) {
    ran_on = std::this_thread::get_id();
    value = r.value();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(value, 3);
}

// A job on the worker hands blocking work to the pool and continues without holding a thread,
// the way the conversion command does; blocking work never starves the single worker.
TEST(TaskRuntime, BlockingWorkDoesNotStarveWorkers) {
  TaskRuntime rt(TaskRuntime::Options{.workers = 1});
  std::promise<void> worker_ran;
  auto worker_future = worker_ran.get_future().share();
  std::promise<std::string> chained;
  auto blocking = rt.spawn_blocking([worker_future] {
    // Waits for a worker job that is spawned after this one.
    return worker_future.wait_for(5s) == std::future_status::ready;
  });
  rt.spawn([&rt, &chained] {
    auto inner = rt.spawn_blocking([] { return std::string("inner"); });
    inner.then([&chained](Result<std::string> r) { chained.set_value(r.ok() ? *r : r.error()); });
  });
  rt.spawn([&worker_ran] { worker_ran.set_value(); });
  auto ok = blocking.wait();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  auto f = chained.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "inner");
}

TEST(TaskRuntime, ManyBlockingJobsRunAtOnce) {
  TaskRuntime rt(TaskRuntime::Options{.workers = 1, .max_blocking = 8});
  constexpr int kJobs = 6;
  std::atomic<int> arrived{0};
  std::vector<shell::JoinHandle<bool>> handles;
  for (int i = 0; i < kJobs; ++i)
    handles.push_back(rt.spawn_blocking([&arrived] {
      ++arrived;
      auto until = std::chrono::steady_clock::now() + 5s;
      while (arrived.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      return arrived.load() == kJobs;
    }));
  for (auto& h : handles) {
    auto r = h.wait();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
}

}  // namespace
