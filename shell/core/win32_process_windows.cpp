#include <windows.h>

#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::win32 {

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled and the quote escaped.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the backslashes before it are doubled.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program);
  for (const auto& a : args) {
    line += L' ';
    line += quote_argument(a);
  }
  return line;
}

std::string from_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return narrow(widen(bytes));
  std::wstring wide(size_t(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), wide.data(), n);
  return narrow(wide);
}

void HandleCloser::operator()(void* handle) const { ::CloseHandle(handle); }

UniqueHandle own(void* handle) { return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

}  // namespace shell::win32
