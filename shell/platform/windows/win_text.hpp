#pragma once
// Text and command-line helpers shared by the Windows back-end.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace shell::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Bytes in a code page to UTF-8; what the code page cannot map becomes U+FFFD.
std::string from_code_page(std::string_view bytes, UINT code_page);

// The system's message for an error code, without its trailing line break, in the user's
// language.
std::string system_message(DWORD code);
// system_message + " (os error " + code + ")".
std::string os_error_text(DWORD code);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_argument(std::wstring_view arg);
// The program and its arguments as one command line, each quoted.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace shell::win
