// Windows parts of the application: the executable's folder, thread names, the environment.
#include <windows.h>
#include <pthread.h>

#include <string>

#include "environment.hpp"
#include "shell/app.hpp"
#include "shell/win32_text.hpp"

namespace shell {
namespace {

// Static initialization runs on the process's first thread.
const DWORD main_thread_id = ::GetCurrentThreadId();

}  // namespace

Result<std::filesystem::path> resource_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return err("cannot resolve the executable: " + win32::last_error_text());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    if (buf.size() >= 32768) return err("cannot resolve the executable: its path is too long");
    buf.resize(buf.size() * 2);
  }
}

Result<void> set_environment_variable(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str()))
    return err("failed to set " + name + ": " + win32::last_error_text());
  return {};
}

std::string current_thread_name() {
  if (::GetCurrentThreadId() == main_thread_id) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

}  // namespace shell
