#pragma once
// Every modal dialog of the Windows back-end opens through enter_modal(). A modal dialog runs a
// nested message loop, which must never run inside a WebView2 event or completion handler: the
// runtime's events stall until it closes (and the runtime may end the process).
#include <windows.h>

#include <functional>
#include <string_view>

namespace shell::windows_backend {

// Sees each dialog about to open: what it is and its owner window. Returning false keeps the
// dialog from opening (it then answers as if the user had closed it).
using ModalWatch = std::function<bool(std::string_view what, HWND owner)>;

// Sets the watch (empty: every dialog opens) and returns the one it replaces. Main thread.
ModalWatch watch_modal(ModalWatch watch);

// Called right before a dialog opens; false when it must not open.
bool enter_modal(std::string_view what, HWND owner);

}  // namespace shell::windows_backend
