#pragma once
// Process helpers for the Windows build (implemented only there): command-line quoting, child
// output in a code page, owned kernel handles.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::win32 {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_argument(std::wstring_view arg);
// The program and its arguments as one command line, each quoted.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// Bytes in a code page as UTF-8; what the code page cannot map becomes U+FFFD.
std::string from_code_page(std::string_view bytes, unsigned code_page);

// An owned kernel handle; own() takes null and INVALID_HANDLE_VALUE as "none".
struct HandleCloser {
  void operator()(void* handle) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
UniqueHandle own(void* handle);

}  // namespace shell::win32
