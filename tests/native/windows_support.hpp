#pragma once
// Helpers of the Windows tests: environment changes undone at the end, the folder of the test
// programs (where the fakes are built), file contents, processes.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace wintest {

inline std::filesystem::path exe_folder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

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

// Runs this test program again with only `test` (a gtest name) and waits for it; its exit code.
inline DWORD run_test_in_new_process(const std::wstring& test) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + test;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return DWORD(-1);
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = DWORD(-1);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

inline bool process_running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

inline std::string owner_of_sid(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "none";
  std::string out(text, text + wcslen(text));
  LocalFree(text);
  return out;
}

// The owner of a file or folder as a SID string.
inline std::string owner_of(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "unreadable";
  std::string out = owner_of_sid(owner);
  LocalFree(sd);
  return out;
}

// Who the access list of a file or folder lets in: "protected: " when it inherits nothing, then
// "user" (this process's user), "SYSTEM" or the SID of each entry, in order.
inline std::string access_of(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "unreadable";
  std::string out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED)) out = "protected: ";
  if (!dacl) {
    LocalFree(sd);
    return out + "everyone (no access list)";
  }
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE user[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (i) out += ", ";
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) out += "(not an allowing entry) ";
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
      out += "user";
    } else if (EqualSid(sid, system)) {
      out += "SYSTEM";
    } else {
      wchar_t* text = nullptr;
      ConvertSidToStringSidW(sid, &text);
      out += text ? std::string(text, text + wcslen(text)) : "?";
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return out;
}

// Whether only this process's user and SYSTEM are let in. Wine keeps an access list as Unix
// permissions, without the mark that nothing is inherited, so that mark is not asked for.
inline bool only_user_and_system(const std::filesystem::path& path) {
  std::string access = access_of(path);
  if (access.rfind("protected: ", 0) == 0) access = access.substr(11);
  return access == "user, SYSTEM" || access == "SYSTEM, user";
}

}  // namespace wintest
