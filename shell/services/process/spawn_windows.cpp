#include <windows.h>

#include "shell/services/process.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell {

std::string self_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

Result<void> spawn_detached(const std::string& executable, const std::vector<std::string>& argv) {
  if (executable.empty()) return err("failed to start the program: its executable is unknown");
  const std::wstring program = win32::widen(executable);
  std::vector<std::wstring> args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(win32::widen(argv[i]));
  std::wstring line = win32::command_line(program, args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of ours is inherited. Out of this program's job where one allows it, so that the
  // new instance outlives a job that ends with this one.
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                           CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  if (!ok) return err("failed to start " + executable + ": " + win32::last_error_text());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace shell
