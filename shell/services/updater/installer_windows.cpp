// Windows: the installer is an executable or a Windows Installer package, written into a fresh
// folder under the user's temporary folder and started through the Windows shell.
#include "installer_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <random>

#include "installer.hpp"
#include "shell/services/updater.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::updater {
namespace {

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::wstring system_folder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

// The base folder: the one given, else the user's temporary folder.
std::wstring temp_base(const std::string& temp_dir) {
  if (!temp_dir.empty()) return win32::widen(temp_dir);
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return n && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t compound[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (d.size() >= 2 && d[0] == 'M' && d[1] == 'Z') return InstallerKind::Executable;
  if (d.size() >= sizeof compound && std::equal(std::begin(compound), std::end(compound), d.begin()))
    return InstallerKind::Package;
  return std::nullopt;
}

ShellStart shell_start(InstallerKind kind, const std::wstring& installer_path, const std::vector<std::string>& args,
                       const std::wstring& system_folder) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += win32::quote_argument(win32::widen(a));
  }
  if (kind == InstallerKind::Executable) return {installer_path, line.empty() ? L"/UPDATE" : L"/UPDATE " + line};
  // msiexec reads a quoted property value with its quotes doubled.
  std::wstring value;
  for (wchar_t c : line) {
    if (c == L'"') value += L'"';
    value += c;
  }
  return {system_folder + L"\\msiexec.exe", L"/i " + win32::quote_argument(installer_path) + L" /passive " +
                                                std::wstring(kArgumentsProperty) + L"=\"" + value + L"\""};
}

Result<Installer> prepare_installer(Bytes downloaded, const std::string& url) {
  auto inst = unpack_installer(std::move(downloaded), url);
  if (!inst) return inst;
  auto kind = installer_kind(inst->data);
  if (!kind) return err("the downloaded installer is neither an executable nor a Windows Installer package");
  // The shell starts a file by its extension: it must say what the bytes are.
  const std::string_view ext = *kind == InstallerKind::Executable ? ".exe" : ".msi";
  if (!ends_with_ci(inst->file_name, ext)) inst->file_name += ext;
  return inst;
}

Result<std::string> launch_installer(const Installer& installer, const std::string& temp_dir,
                                     const std::vector<std::string>& args) {
  const auto kind = installer_kind(installer.data);
  if (!kind) return err("the installer is neither an executable nor a Windows Installer package");
  std::wstring base = temp_base(temp_dir);
  if (base.empty()) return err("cannot create a folder for the installer: the system reports no temporary folder");
  if (base.back() != L'\\' && base.back() != L'/') base += L'\\';

  // A new folder of our own: its name is random and it must not exist yet.
  std::random_device random;
  std::wstring folder;
  for (int attempt = 0;; ++attempt) {
    wchar_t name[32];
    swprintf(name, 32, L"pelmora-update-%08x%08x", random(), random());
    folder = base + name;
    if (CreateDirectoryW(folder.c_str(), nullptr)) break;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt > 8)
      return err("cannot create a folder in " + win32::narrow(base) + ": " + win32::error_text(code));
  }
  const std::wstring path = folder + L"\\" + win32::widen(installer.file_name);
  {
    win32::UniqueHandle h =
        win32::own(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return err("cannot create " + win32::narrow(path) + ": " + win32::last_error_text());
    size_t done = 0;
    while (done < installer.data.size()) {
      DWORD chunk = DWORD(std::min<size_t>(installer.data.size() - done, 1u << 30)), wrote = 0;
      if (!WriteFile(h.get(), installer.data.data() + done, chunk, &wrote, nullptr))
        return err("cannot write " + win32::narrow(path) + ": " + win32::last_error_text());
      done += wrote;
    }
    if (!CloseHandle(h.release())) return err("cannot write " + win32::narrow(path) + ": " + win32::last_error_text());
  }

  const ShellStart start = shell_start(*kind, path, args, system_folder());
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Started before this program ends right after; no message box of the shell's own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = start.file.c_str();
  info.lpParameters = start.parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return err("cannot start " + win32::narrow(path) + ": " + win32::last_error_text());
  return win32::narrow(path);
}

}  // namespace shell::updater
