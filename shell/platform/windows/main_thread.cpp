#include "main_thread.hpp"

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace shell::windows_backend {
namespace {

// The jobs wait in a queue of our own; the thread's message queue (at most 10,000 posted
// messages on Windows) holds only one wake-up message at a time.
constexpr UINT kWakeMessage = WM_APP + 1;
// Stands in for a wake-up message that could not be posted from the main thread: a timer's
// message is made when the queue is read, not posted.
constexpr UINT_PTR kWakeTimer = 1;

std::atomic<HWND> g_window{nullptr};
std::atomic<DWORD> g_thread{0};
std::atomic<PostMessageFn> g_post{&PostMessageW};

std::mutex g_lock;
std::deque<std::function<void()>> g_jobs;
bool g_wake_pending = false;  // a wake-up message (or the timer) is on its way

bool post_wake() { return g_post.load()(g_window.load(), kWakeMessage, 0, 0) != FALSE; }

// Asks the main thread to run the queue; called by whoever set g_wake_pending.
void wake() {
  if (post_wake()) return;
  if (GetCurrentThreadId() == g_thread.load()) {
    SetTimer(g_window.load(), kWakeTimer, USER_TIMER_MINIMUM, nullptr);
    return;
  }
  // The queue is full: the main thread is taking messages out, so room comes soon.
  for (int i = 0; i < 10000; ++i) {
    Sleep(1);
    if (post_wake()) return;
  }
  // Still no room: the next job posted asks again.
  std::lock_guard lock(g_lock);
  g_wake_pending = false;
}

// Runs the queued jobs in order, one at a time: a job may open a modal dialog, whose own loop
// then runs the jobs behind it.
void run_jobs() {
  {
    std::lock_guard lock(g_lock);
    g_wake_pending = false;
  }
  for (;;) {
    std::function<void()> fn;
    bool ask = false;
    {
      std::lock_guard lock(g_lock);
      if (g_jobs.empty()) return;
      fn = std::move(g_jobs.front());
      g_jobs.pop_front();
      if (!g_jobs.empty() && !g_wake_pending) ask = g_wake_pending = true;
    }
    if (ask) wake();
    fn();
  }
}

LRESULT CALLBACK main_thread_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWakeMessage || (message == WM_TIMER && wparam == kWakeTimer)) {
    if (message == WM_TIMER) KillTimer(hwnd, kWakeTimer);
    run_jobs();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void init_main_thread() {
  if (g_window.load()) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = main_thread_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PelmoraFormsMainThread";
  RegisterClassExW(&wc);
  g_thread = GetCurrentThreadId();
  g_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

void on_main_thread(std::function<void()> fn) {
  bool ask = false;
  {
    std::lock_guard lock(g_lock);
    g_jobs.push_back(std::move(fn));
    if (!g_wake_pending) ask = g_wake_pending = true;
  }
  if (ask) wake();
}

void set_post_message(PostMessageFn post) { g_post = post ? post : &PostMessageW; }

}  // namespace shell::windows_backend
