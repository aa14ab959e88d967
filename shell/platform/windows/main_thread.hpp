#pragma once
#include <windows.h>

#include <functional>

namespace shell::windows_backend {

// Binds main-thread work to the calling thread: a message-only window whose queue receives what
// on_main_thread posts. Called once, on the main thread, before the loop runs.
void init_main_thread();

// Runs fn on the main thread, later, from its message loop (also while a modal dialog runs its
// own), in the order posted; never inside the caller, also when called on the main thread. Safe
// from any thread; nothing posted is lost.
void on_main_thread(std::function<void()> fn);

// The call that posts to the main thread's queue: PostMessageW, or a test's stand-in.
using PostMessageFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
void set_post_message(PostMessageFn post);

}  // namespace shell::windows_backend
