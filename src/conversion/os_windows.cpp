// Windows back-end of the conversion's operating-system pieces.
#include "conversion/os.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "conversion/warm.hpp"
#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace pelmora::os {
namespace {

using shell::win32::own;
using shell::win32::UniqueHandle;
using shell::win32::widen;
using Clock = std::chrono::steady_clock;

shell::Error os_err(DWORD code) { return shell::err(error_text(int(code))); }
shell::Error last_err() { return os_err(GetLastError()); }

// Zero when the handle is a plain file (or a plain folder, want_dir), else the error to report:
// a link or junction is never followed.
DWORD plain_kind(HANDLE h, bool want_dir) {
  shell::win32::EntryKind kind;
  if (DWORD code = shell::win32::kind_of(h, kind)) return code;
  if (kind.link) return ERROR_CANT_RESOLVE_FILENAME;
  if (kind.directory != want_dir) return want_dir ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
  return 0;
}

// The opened folder's current path + "\" + name. The folder is held without delete sharing, so
// it cannot be renamed or replaced while it is open.
shell::Result<std::wstring> child_path(HANDLE dir, std::string_view name) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(dir, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return last_err();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += widen(name);
  return path;
}

shell::Result<UniqueHandle> open_plain(HANDLE dir, std::string_view name, DWORD access, DWORD disposition) {
  auto path = child_path(dir, name);
  if (!path) return shell::err(path.error());
  UniqueHandle h = own(CreateFileW(path->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_err();
  if (DWORD code = plain_kind(h.get(), false)) return os_err(code);
  return h;
}

}  // namespace

std::string error_text(int code) { return shell::win32::error_text(static_cast<unsigned long>(code)); }

struct WorkFolder::Handles {
  UniqueHandle dir;
  UniqueHandle lock;  // closing it releases the lock
};

WorkFolder::WorkFolder(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
WorkFolder::WorkFolder(WorkFolder&& other) noexcept = default;
WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept = default;
WorkFolder::~WorkFolder() = default;

shell::Result<WorkFolder> WorkFolder::open(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    if (DWORD code = shell::win32::create_folders(folder.parent_path().wstring())) return os_err(code);
  }
  // Only the user (and SYSTEM) may open it, whoever may open the temporary folder.
  const std::wstring path = shell::win32::long_path(folder.wstring());
  const DWORD made = shell::win32::create_private_folder(path);
  if (made && made != ERROR_ALREADY_EXISTS) return os_err(made);
  auto handles = std::make_unique<Handles>();
  handles->dir = own(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handles->dir) return last_err();
  // A link or junction in its place, or a file, is refused; so is a folder someone else owns,
  // who could read the documents or swap them.
  if (DWORD code = plain_kind(handles->dir.get(), true)) return os_err(code);
  auto mine = shell::win32::owned_by_current_user(handles->dir.get());
  if (!mine) return shell::err(mine.error());
  if (!*mine) return os_err(ERROR_ACCESS_DENIED);
  // One made by an earlier version took the temporary folder's access list.
  if (made == ERROR_ALREADY_EXISTS) {
    if (DWORD code = shell::win32::make_private(handles->dir.get())) return os_err(code);
  }
  return WorkFolder(std::move(handles));
}

shell::Result<bool> WorkFolder::lock(std::chrono::milliseconds limit) {
  if (handles_->lock) return true;
  auto path = child_path(handles_->dir.get(), ".lock");
  if (!path) return shell::err(path.error());
  UniqueHandle h = own(CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_err();
  if (DWORD code = plain_kind(h.get(), false)) return os_err(code);
  // Byte-range locks belong to the handle: two conversions of one process exclude each other as
  // two processes do. Tried again, a little less often as time goes on, until the limit.
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return last_err();
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  handles_->lock = std::move(h);
  return true;
}

shell::Result<void> WorkFolder::write_file(std::string_view name, const shell::Bytes& bytes) {
  // The old file goes first, so a link planted under the name is removed, never followed.
  if (auto removed = remove_file(name); !removed) return removed;
  auto file = open_plain(handles_->dir.get(), name, GENERIC_WRITE, CREATE_NEW);
  if (!file) return shell::err(file.error());
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30)), wrote = 0;
    if (!WriteFile(file->get(), bytes.data() + done, chunk, &wrote, nullptr)) return last_err();
    done += wrote;
  }
  if (!CloseHandle(file->release())) return last_err();
  return {};
}

shell::Result<shell::Bytes> WorkFolder::read_file(std::string_view name) {
  auto file = open_plain(handles_->dir.get(), name, GENERIC_READ, OPEN_EXISTING);
  if (!file) return shell::err(file.error());
  shell::Bytes out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file->get(), &size)) out.reserve(size_t(size.QuadPart));
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file->get(), buf.data(), DWORD(buf.size()), &n, nullptr)) return last_err();
    if (n == 0) break;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
  return out;
}

shell::Result<void> WorkFolder::remove_file(std::string_view name) {
  auto path = child_path(handles_->dir.get(), name);
  if (!path) return shell::err(path.error());
  // DeleteFileW removes a link itself, not what it points at.
  if (!DeleteFileW(path->c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return os_err(code);
  }
  return {};
}

namespace {

bool is_file(const std::wstring& path) {
  DWORD a = GetFileAttributesW(shell::win32::long_path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_absolute_folder(std::wstring_view s) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return (s.size() >= 3 && s[1] == L':' && sep(s[2])) || (s.size() >= 2 && sep(s[0]) && sep(s[1]));
}

// A bare name is looked up, with ".exe" appended when it has no extension, in the absolute
// folders of PATH only: never the current folder, whatever PATH says.
std::optional<std::wstring> find_program(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (is_file(name)) return name;
    if (is_file(name + L".exe")) return name + L".exe";
    return std::nullopt;
  }
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find(L';', i), path.size());
    std::wstring folder = path.substr(i, j - i);
    i = j + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (!is_absolute_folder(folder)) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (is_file(folder + name)) return folder + name;
  }
  return std::nullopt;
}

// Reads a pipe to its end on a thread of its own, keeping at most `keep` bytes.
class Drain {
 public:
  Drain(HANDLE pipe, size_t keep)
      : thread_([this, pipe, keep] {
          std::array<std::uint8_t, 1 << 16> buf;
          for (;;) {
            DWORD n = 0;
            if (!ReadFile(pipe, buf.data(), DWORD(buf.size()), &n, nullptr)) {
              DWORD code = GetLastError();
              if (code != ERROR_BROKEN_PIPE && code != ERROR_OPERATION_ABORTED) error_ = code;
              break;
            }
            if (n == 0) break;
            const size_t room = keep - std::min(keep, bytes_.size());
            bytes_.insert(bytes_.end(), buf.data(), buf.data() + std::min<size_t>(n, room));
          }
        }) {}
  ~Drain() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  DWORD error() const { return error_; }
  const shell::Bytes& bytes() const { return bytes_; }

 private:
  shell::Bytes bytes_;
  DWORD error_ = 0;
  std::thread thread_;
};

struct Pipe {
  UniqueHandle read, write;
};

shell::Result<Pipe> make_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return last_err();
  Pipe p{own(r), own(w)};
  // Only the child's end is inherited.
  if (!SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0)) return last_err();
  return p;
}

// The child's error output is in its console's code page; the console it gets of its own
// starts with the OEM code page.
UINT child_code_page() {
  UINT cp = GetConsoleOutputCP();
  return cp ? cp : GetOEMCP();
}

// The processes the child named on its standard output ("WINWORD <id>" lines) that are Word and
// were started after the child itself, so neither a Word the user opened before nor a process
// that took over a number since: opened at once and ended on request.
struct Reported {
  std::vector<UniqueHandle> processes;

  static std::shared_ptr<Reported> from(const shell::Bytes& output, HANDLE child) {
    auto out = std::make_shared<Reported>();
    FILETIME child_start{}, exit_time{}, kernel{}, user{};
    if (!GetProcessTimes(child, &child_start, &exit_time, &kernel, &user)) return out;
    const std::string text(output.begin(), output.end());
    size_t at = 0;
    while ((at = text.find("WINWORD ", at)) != std::string::npos) {
      at += 8;
      const DWORD id = DWORD(std::strtoul(text.c_str() + at, nullptr, 10));
      if (id == 0) continue;
      UniqueHandle p = own(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
      if (!p) continue;
      wchar_t image[MAX_PATH];
      DWORD size = MAX_PATH;
      FILETIME started{};
      if (!QueryFullProcessImageNameW(p.get(), 0, image, &size) ||
          !GetProcessTimes(p.get(), &started, &exit_time, &kernel, &user))
        continue;
      const std::wstring name(image, size);
      const auto slash = name.find_last_of(L"\\/");
      if (_wcsicmp(name.c_str() + (slash == std::wstring::npos ? 0 : slash + 1), L"WINWORD.EXE") != 0) continue;
      if (CompareFileTime(&started, &child_start) < 0) continue;
      out->processes.push_back(std::move(p));
    }
    return out;
  }

  void end(std::chrono::milliseconds grace) {
    const auto until = Clock::now() + grace;
    for (auto& p : processes) {
      if (WaitForSingleObject(p.get(), DWORD(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                                          until - Clock::now()).count()))) ==
          WAIT_OBJECT_0)
        continue;
      TerminateProcess(p.get(), 1);
      // Its files are free once it has gone.
      WaitForSingleObject(p.get(), 10000);
    }
  }
};

DWORD wait_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : DWORD(std::min<long long>(left, INFINITE - 1));
}

}  // namespace

shell::Result<ChildOutcome> run_child(const ConverterCommand& command, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto program = find_program(command.program);
  if (!program) return shell::err("program not found");

  auto out = make_pipe();
  if (!out) return shell::err(out.error());
  auto errp = make_pipe();
  if (!errp) return shell::err(errp.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle null_in =
      own(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!null_in) return last_err();

  // The child inherits exactly its three standard handles, not whatever another thread has
  // made inheritable at the same moment.
  std::array<HANDLE, 3> inherit{null_in.get(), out->write.get(), errp->write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::uint8_t> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return last_err();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(), sizeof inherit, nullptr,
                                 nullptr))
    return last_err();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = errp->write.get();
  si.lpAttributeList = attrs;

  std::vector<std::wstring> args;
  for (const auto& a : command.args) args.push_back(widen(a));
  std::wstring line = shell::win32::command_line(*program, args);

  // The child and everything it starts run in one job, which ends them together: at the limit,
  // when the child has ended, and with this program (the job closes with its last handle). The
  // child starts suspended until it is in the job, and without a console window.
  UniqueHandle job = own(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_err();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return last_err();

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return shell::err("program not found");
    return os_err(code);
  }
  UniqueHandle process = own(pi.hProcess), thread = own(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return os_err(code);
  }
  ResumeThread(thread.get());
  thread.reset();
  out->write.reset();
  errp->write.reset();
  null_in.reset();

  ChildOutcome outcome;
  Drain out_drain(out->read.get(), 64 << 10);
  Drain err_drain(errp->read.get(), SIZE_MAX);
  DWORD waited = WaitForSingleObject(process.get(), wait_ms(deadline));
  DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
  outcome.timed_out = waited == WAIT_TIMEOUT;
  // Whatever is left in the job holds the pipes' other ends: it ends now.
  TerminateJobObject(job.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);
  out_drain.join();
  err_drain.join();
  if (wait_error) return os_err(wait_error);
  if (err_drain.error()) return os_err(err_drain.error());
  if (out_drain.error()) return os_err(out_drain.error());

  const auto& e = err_drain.bytes();
  std::string text = shell::win32::from_code_page(std::string_view(reinterpret_cast<const char*>(e.data()), e.size()),
                                                  child_code_page());
  outcome.standard_error.assign(text.begin(), text.end());
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) return last_err();
  outcome.success = !outcome.timed_out && code == 0;
  if (!outcome.timed_out) outcome.exit_code = int(code);
  auto reported = Reported::from(out_drain.bytes(), process.get());
  if (!reported->processes.empty())
    outcome.end_reported = [reported](std::chrono::milliseconds grace) { reported->end(grace); };
  return outcome;
}

}  // namespace pelmora::os

namespace pelmora {

// No converter is kept running here: every conversion starts its own.
struct WarmConverter::Running {};
WarmConverter::WarmConverter(Command command) : command_(std::move(command)) {}
WarmConverter::~WarmConverter() = default;
bool WarmConverter::convert(const WorkFiles&, std::chrono::milliseconds) { return false; }
void WarmConverter::end() {}

std::optional<std::filesystem::path> user_temp_folder() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(DWORD(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(DWORD(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return std::nullopt;
  buf.resize(n);
  return std::filesystem::path(buf);
}

// UTF-16 as UTF-8; unpaired surrogates become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return shell::win32::narrow(path.native()); }

// Windows PowerShell where Windows keeps it; "powershell" on the search path only when it is not
// there, so a program of that name in a folder PATH names first is never the one started.
Converter platform_converter(const std::filesystem::path& system_folder) {
  const std::wstring in_system = (system_folder / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe").wstring();
  std::string program = !system_folder.empty() && os::is_file(in_system) ? shell::win32::narrow(in_system) : "powershell";
  Converter c{user_temp_folder, [program](const WorkFiles& f) { return powershell_word_command(f, program); },
              conversion_limit()};
  c.not_installed_exit = kWordNotInstalledExit;
  return c;
}

Converter platform_converter() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return platform_converter(n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(folder, n))
                                                  : std::filesystem::path());
}

}  // namespace pelmora
