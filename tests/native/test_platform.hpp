#pragma once
// What the native tests need of the operating system, for the Linux build and for the Windows
// build that runs under Wine.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace test_platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The process environment as the program's own code sees it (on Windows the Win32 one).
inline void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#if defined(_WIN32)
  ::SetEnvironmentVariableA(name.c_str(), nullptr);
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

inline std::optional<std::string> get_env(const std::string& name) {
#if defined(_WIN32)
  const DWORD n = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string value(n, '\0');
  value.resize(::GetEnvironmentVariableA(name.c_str(), value.data(), n));
  return value;
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

// A new, empty folder under the temporary folder.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot create a temporary folder for " + tag);
}

// The test program's own executable name ("name" or "name.exe").
inline std::string executable_name(const std::string& name) { return kWindows ? name + ".exe" : name; }

}  // namespace test_platform
