#pragma once
// Text conversions for the Windows build (implemented only there): UTF-8 <-> UTF-16 and the
// system's message for an error code.
#include <string>
#include <string_view>

namespace shell::win32 {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's message for a GetLastError() code + " (os error " + code + ")".
std::string error_text(unsigned long code);
// error_text(GetLastError()).
std::string last_error_text();

}  // namespace shell::win32
