#include "main_thread.hpp"

#include <windows.h>

#include <atomic>

namespace shell::windows_backend {
namespace {

constexpr UINT kRunMessage = WM_APP + 1;
std::atomic<HWND> g_window{nullptr};
std::atomic<DWORD> g_thread{0};
std::atomic<PostMessageFn> g_post{&PostMessageW};

LRESULT CALLBACK main_thread_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lparam);
    (*fn)();
    delete fn;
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
  if (GetCurrentThreadId() == g_thread.load()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  if (!g_post.load()(g_window.load(), kRunMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

void set_post_message(PostMessageFn post) { g_post = post ? post : &PostMessageW; }

}  // namespace shell::windows_backend
