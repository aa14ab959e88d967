// Work posted to the Windows main thread: none is lost when the thread's message queue is full.
// Wine's queue has no limit; PostMessageW is replaced by one with Windows' documented limit of
// 10,000 posted messages a queue, counted until the loop below takes them out.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../../shell/platform/windows/main_thread.hpp"

namespace {

using namespace shell::windows_backend;

constexpr long kQueueLimit = 10000;
std::atomic<long> g_queued{0};
std::atomic<long> g_refused{0};

BOOL WINAPI limited_post(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_queued.fetch_add(1) >= kQueueLimit) {
    --g_queued;
    ++g_refused;
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  if (PostMessageW(hwnd, message, wparam, lparam)) return TRUE;
  --g_queued;
  return FALSE;
}

// Dispatches what the queue holds until `done` or 30 s have passed.
template <class Done>
bool pump_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      continue;
    }
    if (msg.message != WM_TIMER) --g_queued;
    DispatchMessageW(&msg);
  }
  return true;
}

class MainThreadQueue : public ::testing::Test {
 protected:
  MainThreadQueue() {
    init_main_thread();
    set_post_message(&limited_post);
  }
  ~MainThreadQueue() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    set_post_message(nullptr);
    g_queued = 0;
    g_refused = 0;
  }
};

TEST_F(MainThreadQueue, EveryJobOfAFloodFromSeveralThreadsRunsOnce) {
  constexpr int kThreads = 5, kEach = 10000;
  auto runs = std::make_unique<std::atomic<int>[]>(kThreads * kEach);
  std::atomic<int> total{0};
  const DWORD main = GetCurrentThreadId();
  std::atomic<int> elsewhere{0};
  // The main thread is busy while the jobs pile up.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        on_main_thread([&, slot = t * kEach + i] {
          ++runs[slot];
          ++total;
          if (GetCurrentThreadId() != main) ++elsewhere;
        });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(pump_until([&] { return total == kThreads * kEach; })) << total << " of " << kThreads * kEach << " ran";
  int wrong = 0;
  for (int i = 0; i < kThreads * kEach; ++i) wrong += runs[i] != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(MainThreadQueue, AJobPostedWhileTheQueueIsFullStillRuns) {
  // Other messages fill the queue to its limit.
  HWND other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  while (limited_post(other, WM_NULL, 0, 0)) {
  }
  g_refused = 0;
  std::atomic<int> ran{0};
  std::thread worker([&] { on_main_thread([&] { ++ran; }); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_refused == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GT(g_refused, 0) << "the worker's job was not refused by the full queue";
  on_main_thread([&] { ++ran; });
  EXPECT_TRUE(pump_until([&] { return ran == 2; })) << ran << " of 2 ran";
  worker.join();
  DestroyWindow(other);
}

}  // namespace
