#pragma once
// Helpers of the Windows tests: a private temporary folder, environment changes undone at the
// end, the folder of the test programs (where the fakes are built), UTF-8 file contents.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

inline std::filesystem::path exe_folder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

class TempDir {
 public:
  explicit TempDir(const std::wstring& name = L"winsvc") {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    for (unsigned i = GetTickCount();; ++i) {
      path_ = std::filesystem::path(base) / (name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                             std::to_wstring(i));
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the life of the object (nullopt: removes one).
class EnvScope {
 public:
  void set(const std::wstring& name, std::optional<std::wstring> value) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32768);
    saved_.push_back({name, n ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt});
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

inline bool process_running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace wintest
