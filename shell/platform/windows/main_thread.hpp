#pragma once
#include <windows.h>

#include <functional>

namespace shell::windows_backend {

// Binds main-thread work to the calling thread: a message-only window whose queue receives what
// on_main_thread posts. Called once, on the main thread, before the loop runs.
void init_main_thread();

// Runs fn on the main thread: at once when called there, otherwise posted to its message queue
// (also served while a modal dialog runs). Safe from any thread.
void on_main_thread(std::function<void()> fn);

// The call that posts to the main thread's queue: PostMessageW, or a test's stand-in.
using PostMessageFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
void set_post_message(PostMessageFn post);

}  // namespace shell::windows_backend
