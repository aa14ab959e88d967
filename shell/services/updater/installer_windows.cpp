// Windows: the installer is an executable or a Windows Installer package, written into a fresh
// folder under the user's temporary folder that only the user can open, held open without
// delete sharing until the start so that it can be neither renamed nor replaced, and started
// through the Windows shell.
#include "installer_windows.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <random>
#include <thread>

#include "installer.hpp"
#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::updater {
namespace {

using win32::long_path;
using win32::UniqueHandle;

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
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(DWORD(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(DWORD(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return {};
  buf.resize(n);
  return buf;
}

std::string failure(const std::string& what, const std::wstring& path, DWORD code) {
  return what + " " + win32::narrow(path) + ": " + win32::error_text(code);
}

// COM initialized apartment-threaded on the calling thread for the time of a shell call, as
// ShellExecuteEx asks; undone after it when this made it.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // False when the thread is in another apartment already.
  bool usable() const { return hr_ != RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

// ShellExecuteExW on a thread in a single-threaded apartment: this one, or a new one when this
// thread is in another apartment already.
bool shell_execute(SHELLEXECUTEINFOW* info, const LaunchHooks& hooks, DWORD* error) {
  bool done = false;
  auto run = [&] {
    ComApartment com;
    if (!com.usable()) return false;
    const bool ok = hooks.shell_execute ? hooks.shell_execute(info) : ShellExecuteExW(info) != FALSE;
    *error = ok ? 0 : GetLastError();
    done = true;
    return ok;
  };
  bool ok = run();
  if (!done) std::thread([&] { ok = run(); }).join();
  return ok;
}

const wchar_t kDownload[] = L"download.part";
const wchar_t kUnpacked[] = L"unpacked.part";

class WindowsStaging final : public Staging {
 public:
  WindowsStaging(std::wstring folder, UniqueHandle dir, UniqueHandle file)
      : wfolder_(std::move(folder)), folder_(win32::narrow(wfolder_)), dir_(std::move(dir)), download_(std::move(file)) {
    names_.push_back(kDownload);
  }

  ~WindowsStaging() override {
    if (started_) return;
    download_.reset();
    unpacked_.reset();
    program_.reset();
    for (const auto& n : names_) DeleteFileW(long_path(wfolder_ + L"\\" + n).c_str());
    dir_.reset();
    RemoveDirectoryW(long_path(wfolder_).c_str());
  }

  const std::string& folder() const override { return folder_; }
  std::uint64_t size() const override { return size_; }

  Result<void> write(std::span<const std::uint8_t> piece) override {
    if (auto r = write_all(download_.get(), piece, kDownload); !r) return r;
    size_ += piece.size();
    return {};
  }

  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      OVERLAPPED at{};
      at.Offset = DWORD(offset);
      at.OffsetHigh = DWORD(offset >> 32);
      DWORD got = 0;
      const DWORD want = DWORD(std::min<std::size_t>(out.size(), 1u << 30));
      if (!ReadFile(download_.get(), out.data(), want, &got, &at))
        return err(failure("cannot read", wfolder_ + L"\\" + kDownload, GetLastError()));
      if (got == 0) return err("cannot read " + folder_ + ": the download is shorter than was written");
      out = out.subspan(got);
      offset += got;
    }
    return {};
  }

  Result<void> whole(const std::function<void(std::span<const std::uint8_t>)>& use) override {
    if (size_ == 0) {
      use({});
      return {};
    }
    UniqueHandle mapping = win32::own(CreateFileMappingW(download_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return err(failure("cannot read", wfolder_ + L"\\" + kDownload, GetLastError()));
    void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!view) return err(failure("cannot read", wfolder_ + L"\\" + kDownload, GetLastError()));
    use({static_cast<const std::uint8_t*>(view), std::size_t(size_)});
    UnmapViewOfFile(view);
    return {};
  }

  Result<void> write_unpacked(std::span<const std::uint8_t> piece) override {
    if (!unpacked_) {
      unpacked_ = create_file(kUnpacked);
      if (!unpacked_) return err(failure("cannot create", wfolder_ + L"\\" + kUnpacked, GetLastError()));
      names_.push_back(kUnpacked);
    }
    return write_all(unpacked_.get(), piece, kUnpacked);
  }

  Result<std::string> start(const std::string& name, bool unpacked, const std::vector<std::string>& args,
                            const LaunchHooks& hooks) override {
    UniqueHandle& written = unpacked ? unpacked_ : download_;
    if (!written) return err("the archive holds no installer");
    std::uint8_t head[8] = {};
    DWORD got = 0;
    OVERLAPPED at{};
    if (!ReadFile(written.get(), head, sizeof head, &got, &at)) got = 0;
    auto file_name = installer_name({head, got}, name);
    if (!file_name) return err(file_name.error());
    const auto kind = installer_kind({head, got});

    // Under its name, then held open for reading only: it cannot change until it has started.
    const std::wstring from = wfolder_ + L"\\" + (unpacked ? kUnpacked : kDownload);
    const std::wstring path = wfolder_ + L"\\" + win32::widen(*file_name);
    written.reset();
    if (!MoveFileExW(long_path(from).c_str(), long_path(path).c_str(), 0))
      return err(failure("cannot name", path, GetLastError()));
    names_.push_back(win32::widen(*file_name));
    program_ = win32::own(CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!program_) return err(failure("cannot open", path, GetLastError()));
    download_.reset();
    unpacked_.reset();

    if (hooks.before_start) hooks.before_start(folder_);
    const ShellStart start = shell_start(*kind, path, args, system_folder());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Started before this program ends right after; no message box of the shell's own.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = start.file.c_str();
    info.lpParameters = start.parameters.c_str();
    info.lpDirectory = wfolder_.c_str();
    info.nShow = SW_SHOWNORMAL;
    DWORD code = 0;
    if (!shell_execute(&info, hooks, &code)) return err(failure("cannot start", path, code));
    started_ = true;
    return win32::narrow(path);
  }

 private:
  UniqueHandle create_file(const wchar_t* name) {
    return win32::own(CreateFileW(long_path(wfolder_ + L"\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  Result<void> write_all(HANDLE h, std::span<const std::uint8_t> data, const wchar_t* name) {
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 30));
      if (!WriteFile(h, data.data(), chunk, &wrote, nullptr))
        return err(failure("cannot write", wfolder_ + L"\\" + name, GetLastError()));
      data = data.subspan(wrote);
    }
    return {};
  }

  std::wstring wfolder_;
  std::string folder_;
  UniqueHandle dir_, download_, unpacked_, program_;
  std::vector<std::wstring> names_;
  std::uint64_t size_ = 0;
  bool started_ = false;
};

class WindowsLock final : public InstanceLock {
 public:
  explicit WindowsLock(UniqueHandle file) : file_(std::move(file)) {}

 private:
  UniqueHandle file_;  // the lock ends with the handle
};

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

Result<std::string> installer_name(std::span<const std::uint8_t> head, std::string name) {
  const auto kind = installer_kind(head);
  if (!kind) return err("the downloaded installer is neither an executable nor a Windows Installer package");
  // The shell starts a file by its extension: it must say what the bytes are.
  const std::string_view ext = *kind == InstallerKind::Executable ? ".exe" : ".msi";
  if (!ends_with_ci(name, ext)) name += ext;
  return name;
}

Result<std::unique_ptr<Staging>> Staging::create(const std::string& temp_dir) {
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
    const DWORD code = win32::create_private_folder(long_path(folder));
    if (code == ERROR_SUCCESS) break;
    if (code != ERROR_ALREADY_EXISTS || attempt > 8) return err(failure("cannot create a folder in", base, code));
  }
  // Without delete sharing: while this handle is open the folder cannot be renamed or removed.
  UniqueHandle dir = win32::own(CreateFileW(long_path(folder).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) {
    const DWORD code = GetLastError();
    RemoveDirectoryW(long_path(folder).c_str());
    return err(failure("cannot open", folder, code));
  }
  auto owned = win32::owned_by_current_user(dir.get());
  if (!owned || !*owned) {
    dir.reset();
    RemoveDirectoryW(long_path(folder).c_str());
    return err("cannot use " + win32::narrow(folder) + ": it is not the user's");
  }
  UniqueHandle file = win32::own(CreateFileW(long_path(folder + L"\\" + kDownload).c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    dir.reset();
    RemoveDirectoryW(long_path(folder).c_str());
    return err(failure("cannot create", folder + L"\\" + kDownload, code));
  }
  return std::unique_ptr<Staging>(new WindowsStaging(folder, std::move(dir), std::move(file)));
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::string& folder) {
  if (folder.empty()) return err("the program's data folder is unknown");
  const std::wstring wide = win32::widen(folder);
  // Its missing parts, from the top.
  for (std::size_t at = 3; at <= wide.size(); ++at)
    if (at == wide.size() || wide[at] == L'\\' || wide[at] == L'/') CreateDirectoryW(long_path(wide.substr(0, at)).c_str(), nullptr);
  const std::wstring path = wide + L"\\update.lock";
  UniqueHandle file = win32::own(CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return err(failure("cannot open", path, GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::unique_ptr<InstanceLock>();
    return err(failure("cannot lock", path, code));
  }
  return std::unique_ptr<InstanceLock>(new WindowsLock(std::move(file)));
}

}  // namespace shell::updater
