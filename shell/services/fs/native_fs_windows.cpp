// File-system access below a base folder on Windows: each folder on the way is opened without
// following a link (symbolic link, junction, mount point) and held without delete sharing while
// the entry below it is used, so it can be neither replaced nor renamed meanwhile; the entry
// itself is opened with FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a link. Other reparse
// points (OneDrive placeholders, deduplicated files) are plain files and folders. Every call gets
// the long form of the path ("\\?\C:\..."), so paths past 260 characters work.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "native_fs.hpp"
#include "shell/services/fs.hpp"
#include "path_windows.hpp"
#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::native_fs {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_absolute(std::string_view path) { return windows_paths::is_absolute(path); }

std::optional<std::string> refusal(std::string_view path) { return windows_paths::refusal(path); }

std::string real_location(const std::string& normalized_path) { return windows_paths::final_location(normalized_path); }

namespace {

using win32::own;
using win32::UniqueHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error os_error(DWORD code) {
  if (code == ERROR_CANT_RESOLVE_FILENAME || code == ERROR_CANT_ACCESS_FILE) return err(std::string(kLinkOnPath));
  return err(win32::error_text(code));
}
Error last_error() { return os_error(GetLastError()); }

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The form of a path handed to the system; the paths kept and shown stay as the scope wrote them.
std::wstring sys(const std::wstring& path) { return win32::long_path(path); }

std::vector<std::wstring> components(const std::string& relative) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < relative.size()) {
    size_t j = i;
    while (j < relative.size() && !is_separator(relative[j])) ++j;
    if (j > i) out.push_back(win32::widen(relative.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

std::wstring join(std::wstring base, const std::wstring& name) {
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  return base + name;
}

BY_HANDLE_FILE_INFORMATION info_of(HANDLE h, DWORD& code) {
  BY_HANDLE_FILE_INFORMATION info{};
  code = GetFileInformationByHandle(h, &info) ? 0 : GetLastError();
  return info;
}

Result<win32::EntryKind> kind_of(HANDLE h) {
  win32::EntryKind kind;
  if (DWORD code = win32::kind_of(h, kind)) return os_error(code);
  return kind;
}

// A folder on the way, held open without delete sharing; a link is refused.
Result<UniqueHandle> hold_folder(const std::wstring& path, bool may_be_link) {
  UniqueHandle h = own(CreateFileW(sys(path).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | (may_be_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                   nullptr));
  if (!h) return last_error();
  auto kind = kind_of(h.get());
  if (!kind) return err(kind.error());
  if (!may_be_link && kind->link) return err(std::string(kLinkOnPath));
  if (!kind->directory) return os_error(ERROR_DIRECTORY);
  return h;
}

// The folders from the base down to the entry's parent, held; the entry's full path.
struct Walk {
  std::vector<UniqueHandle> held;
  std::wstring parent;
  std::wstring path;  // the entry; the base itself for an empty relative path
  std::wstring name;  // the entry's last component; empty for the base
};

Result<Walk> walk(const Location& at) {
  auto parts = components(at.relative);
  for (const auto& p : parts) {
    if (auto why = windows_paths::refusal(win32::narrow(p))) return err(*why);
  }
  Walk w;
  w.path = win32::widen(at.base);
  // The base comes from the scope as the page may name it: a link there is followed.
  auto base = hold_folder(w.path, true);
  if (!base) return err(base.error());
  w.held.push_back(std::move(*base));
  for (size_t i = 0; i < parts.size(); ++i) {
    w.parent = w.path;
    w.path = join(w.path, parts[i]);
    w.name = parts[i];
    if (i + 1 == parts.size()) break;
    auto next = hold_folder(w.path, false);
    if (!next) return err(next.error());
    w.held.push_back(std::move(*next));
  }
  return w;
}

double millis(const FILETIME& t) {
  const ULONGLONG ticks = (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks == 0) return 0;
  return double((ticks - 116444736000000000ULL) / 10000ULL);  // 100 ns since 1601 -> ms since 1970
}

Metadata metadata_of(const BY_HANDLE_FILE_INFORMATION& i, const win32::EntryKind& kind) {
  Metadata m;
  m.is_symlink = kind.link;
  m.is_directory = !kind.link && kind.directory;
  m.is_file = !kind.link && !kind.directory;
  m.readonly = i.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  m.size = (std::uint64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  m.mtime_ms = millis(i.ftLastWriteTime);
  m.atime_ms = millis(i.ftLastAccessTime);
  m.birthtime_ms = millis(i.ftCreationTime);
  m.dev = i.dwVolumeSerialNumber;
  m.ino = (std::uint64_t(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  m.nlink = i.nNumberOfLinks;
  m.file_attributes = i.dwFileAttributes;
  return m;
}

// Opens the entry itself, never what a reparse point names.
UniqueHandle open_entry(const std::wstring& path, DWORD access) {
  return own(CreateFileW(sys(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool is_link(const WIN32_FIND_DATAW& data) { return win32::is_link(data.dwFileAttributes, data.dwReserved0); }

Result<void> remove_entry(const std::wstring& path, DWORD attrs) {
  // A link or junction to a folder is a folder entry of its own: removed itself, never followed.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(sys(path).c_str())) return last_error();
    return {};
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(sys(path).c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileW(sys(path).c_str())) return last_error();
  return {};
}

// Removes what lies in the folder apart from its subfolders, which it returns by name.
Result<std::vector<std::wstring>> clear_files(const std::wstring& folder) {
  std::vector<std::wstring> folders;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(sys(join(folder, L"*")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return folders;
    return last_error();
  }
  Result<void> failed;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(data)) {
      folders.push_back(name);
    } else if (auto r = remove_entry(join(folder, name), data.dwFileAttributes); !r) {
      failed = r;
      break;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  if (!failed) return err(failed.error());
  return folders;
}

// Depth first with one path that grows and shrinks, the folders still to visit kept per level:
// no recursion and one open search at a time, however deep the tree.
Result<void> remove_tree(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(sys(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return remove_entry(path, attrs);
  {
    UniqueHandle h = open_entry(path, FILE_READ_ATTRIBUTES);
    if (!h) return last_error();
    auto kind = kind_of(h.get());
    if (!kind) return err(kind.error());
    if (kind->link) {
      h.reset();
      return remove_entry(path, attrs);
    }
  }
  std::wstring at = path;
  std::vector<std::size_t> lengths;  // of `at` at each level below the top
  std::vector<std::vector<std::wstring>> pending;
  auto first = clear_files(at);
  if (!first) return err(first.error());
  pending.push_back(std::move(*first));
  while (!pending.empty()) {
    if (pending.back().empty()) {
      if (!RemoveDirectoryW(sys(at).c_str())) return last_error();
      pending.pop_back();
      if (!lengths.empty()) {
        at.resize(lengths.back());
        lengths.pop_back();
      }
      continue;
    }
    lengths.push_back(at.size());
    at = join(at, pending.back().back());
    pending.back().pop_back();
    auto below = clear_files(at);
    if (!below) return err(below.error());
    pending.push_back(std::move(*below));
  }
  return {};
}

}  // namespace

void use_component_walk(bool) {}  // always walks

struct File::Handle {
  UniqueHandle h;
};

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

Result<std::size_t> File::read(std::uint8_t* data, std::size_t size) {
  if (!h_) return err("the file is closed");
  DWORD n = 0;
  if (!ReadFile(h_->h.get(), data, DWORD(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t(0);
    return last_error();
  }
  return std::size_t(n);
}

Result<void> File::write(const std::uint8_t* data, std::size_t size) {
  if (!h_) return err("the file is closed");
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!WriteFile(h_->h.get(), data + done, DWORD(std::min<std::size_t>(size - done, 1u << 30)), &n, nullptr))
      return last_error();
    done += n;
  }
  return {};
}

Result<std::uint64_t> File::seek(std::int64_t offset, Whence whence) {
  if (!h_) return err("the file is closed");
  const DWORD w = whence == Whence::Start ? FILE_BEGIN : whence == Whence::Current ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER to{}, at{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(h_->h.get(), to, &at, w)) return last_error();
  return std::uint64_t(at.QuadPart);
}

Result<Metadata> File::stat() {
  if (!h_) return err("the file is closed");
  DWORD code = 0;
  auto info = info_of(h_->h.get(), code);
  if (code) return os_error(code);
  auto kind = kind_of(h_->h.get());
  if (!kind) return err(kind.error());
  return metadata_of(info, *kind);
}

Result<void> File::truncate(std::uint64_t length) {
  if (!h_) return err("the file is closed");
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = LONGLONG(length);
  if (!SetFileInformationByHandle(h_->h.get(), FileEndOfFileInfo, &eof, sizeof eof)) return last_error();
  return {};
}

Result<void> File::close() {
  if (!h_) return {};
  HANDLE h = h_->h.release();
  h_.reset();
  if (!CloseHandle(h)) return last_error();
  return {};
}

Result<File> open_file(const Location& at, const OpenOptions& o) {
  auto w = walk(at);
  if (!w) return err(w.error());
  if (w->name.empty()) return err(std::string(kNotRegularFile));  // the base folder itself
  const bool writes = o.write || o.append;
  DWORD access = 0;
  if (o.read) access |= GENERIC_READ;
  // Appending alone: every write goes to the end.
  if (o.append) access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  else if (o.write) access |= GENERIC_WRITE;
  if (!access) access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (o.create_new) disposition = CREATE_NEW;
  else if (o.create) disposition = (o.truncate && writes) ? CREATE_ALWAYS : OPEN_ALWAYS;
  else if (o.truncate && writes) disposition = TRUNCATE_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // A created file without write permission bits is read-only.
  if ((o.create || o.create_new) && !(o.mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
  const std::wstring path = sys(w->path);
  UniqueHandle h = own(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD a = GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return err(std::string(kNotRegularFile));
    }
    return os_error(code);
  }
  auto kind = kind_of(h.get());
  if (!kind) return err(kind.error());
  if (kind->link) return err(std::string(kLinkOnPath));
  if (kind->directory || GetFileType(h.get()) != FILE_TYPE_DISK) return err(std::string(kNotRegularFile));
  if (kind->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A cloud placeholder or the like: opened again without FILE_FLAG_OPEN_REPARSE_POINT, so that
    // its filter supplies the contents, and kept only when it is still the same file.
    DWORD code = 0;
    const auto first = info_of(h.get(), code);
    if (code) return os_error(code);
    UniqueHandle data = own(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!data) return last_error();
    const auto second = info_of(data.get(), code);
    if (code) return os_error(code);
    if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber || first.nFileIndexHigh != second.nFileIndexHigh ||
        first.nFileIndexLow != second.nFileIndexLow)
      return err(std::string(kLinkOnPath));
    h = std::move(data);
  }
  File f;
  f.h_ = std::make_unique<File::Handle>();
  f.h_->h = std::move(h);
  return f;
}

Result<std::optional<Metadata>> metadata(const Location& at, bool of_link) {
  auto w = walk(at);
  if (!w) {
    // A folder on the way that does not exist: nothing there.
    const std::string missing_text = win32::error_text(ERROR_FILE_NOT_FOUND);
    const std::string no_path_text = win32::error_text(ERROR_PATH_NOT_FOUND);
    if (w.error() == missing_text || w.error() == no_path_text) return std::optional<Metadata>();
    return err(w.error());
  }
  UniqueHandle h = open_entry(w->path, FILE_READ_ATTRIBUTES);
  if (!h) {
    const DWORD code = GetLastError();
    if (missing(code)) return std::optional<Metadata>();
    return os_error(code);
  }
  DWORD code = 0;
  auto info = info_of(h.get(), code);
  if (code) return os_error(code);
  auto kind = kind_of(h.get());
  if (!kind) return err(kind.error());
  if (kind->link && !of_link && !w->name.empty()) return err(std::string(kLinkOnPath));
  return std::optional<Metadata>(metadata_of(info, *kind));
}

Result<std::vector<DirEntry>> read_dir(const Location& at) {
  auto w = walk(at);
  if (!w) return err(w.error());
  if (!w->name.empty()) {
    auto held = hold_folder(w->path, false);
    if (!held) return err(held.error());
    w->held.push_back(std::move(*held));
  }
  WIN32_FIND_DATAW data;
  HANDLE find =
      FindFirstFileExW(sys(join(w->path, L"*")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return last_error();
  std::vector<DirEntry> out;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = win32::narrow(name);
    const bool link = is_link(data);
    e.is_symlink = link;
    e.is_directory = !link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    e.is_file = !link && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    out.push_back(std::move(e));
  } while (FindNextFileW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return os_error(code);
  return out;
}

Result<void> make_dir(const Location& at, bool recursive, std::uint32_t) {
  if (!recursive) {
    if (at.relative.empty()) {
      if (!CreateDirectoryW(sys(win32::widen(at.base)).c_str(), nullptr)) return last_error();
      return {};
    }
    auto w = walk(at);
    if (!w) return err(w.error());
    if (!CreateDirectoryW(sys(w->path).c_str(), nullptr)) return last_error();
    return {};
  }
  // The base folder comes from the configuration: create it as named.
  if (DWORD code = win32::create_folders(win32::widen(at.base))) return os_error(code);
  auto base = hold_folder(win32::widen(at.base), true);
  if (!base) return err(base.error());
  std::vector<UniqueHandle> held;
  held.push_back(std::move(*base));
  std::wstring path = win32::widen(at.base);
  for (const auto& part : components(at.relative)) {
    if (auto why = windows_paths::refusal(win32::narrow(part))) return err(*why);
    path = join(path, part);
    if (!CreateDirectoryW(sys(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    auto next = hold_folder(path, false);
    if (!next) return err(next.error());
    held.push_back(std::move(*next));
  }
  return {};
}

Result<void> remove(const Location& at, bool recursive) {
  auto w = walk(at);
  if (!w) return err(w.error());
  if (recursive) {
    w->held.resize(w->name.empty() ? 0 : w->held.size());  // the base itself may go
    return remove_tree(w->path);
  }
  const DWORD attrs = GetFileAttributesW(sys(w->path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (w->name.empty()) w->held.clear();
    if (!RemoveDirectoryW(sys(w->path).c_str())) return last_error();
    return {};
  }
  if (!DeleteFileW(sys(w->path).c_str())) return last_error();
  return {};
}

Result<void> rename(const Location& from, const Location& to) {
  auto a = walk(from);
  if (!a) return err(a.error());
  auto b = walk(to);
  if (!b) return err(b.error());
  if (a->name.empty()) a->held.clear();
  if (!MoveFileExW(sys(a->path).c_str(), sys(b->path).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

namespace {

// One folder watched with ReadDirectoryChangesW on a thread of its own; `only` limits the events
// to one entry (a watched file is watched through its folder).
class DirectoryWatcher final : public Watcher {
 public:
  ~DirectoryWatcher() override {
    SetEvent(stop_.get());
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else if (t.joinable()) t.join();
    }
  }

  Result<void> add(const std::wstring& folder, const std::wstring& only, bool recursive, const std::string& shown) {
    UniqueHandle dir = own(CreateFileW(sys(folder).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir) return last_error();
    threads_.emplace_back([this, dir = std::shared_ptr<void>(dir.release(), win32::HandleCloser()), only, recursive,
                           shown] { loop(dir.get(), only, recursive, shown); });
    return {};
  }

  WatchCallback cb;
  UniqueHandle stop_ = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));

 private:
  void loop(HANDLE dir, const std::wstring& only, bool recursive, const std::string& shown) {
    UniqueHandle done = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    alignas(DWORD) std::uint8_t buf[32768];
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      ResetEvent(done.get());
      if (!ReadDirectoryChangesW(dir, buf, sizeof buf, recursive && only.empty(), filter, nullptr, &ov, nullptr)) return;
      HANDLE waits[2] = {done.get(), stop_.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(dir, &ov);
        DWORD ignored = 0;
        GetOverlappedResult(dir, &ov, &ignored, TRUE);
        return;
      }
      DWORD n = 0;
      if (!GetOverlappedResult(dir, &ov, &n, FALSE) || n == 0) continue;
      for (DWORD off = 0;;) {
        auto* e = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf + off);
        const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (only.empty() || _wcsicmp(name.c_str(), only.c_str()) == 0) {
          const char* kind = e->Action == FILE_ACTION_ADDED              ? "create"
                             : e->Action == FILE_ACTION_REMOVED          ? "remove"
                             : e->Action == FILE_ACTION_MODIFIED         ? "modify"
                                                                         : "rename";
          cb(kind, {only.empty() ? shown + "\\" + win32::narrow(name) : shown});
        }
        if (!e->NextEntryOffset) break;
        off += e->NextEntryOffset;
      }
    }
  }

  std::vector<std::thread> threads_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> watch(const std::vector<Location>& targets, bool recursive, WatchCallback on_event) {
  auto w = std::make_unique<DirectoryWatcher>();
  w->cb = std::move(on_event);
  if (!w->stop_) return last_error();
  for (const auto& t : targets) {
    auto at = walk(t);
    if (!at) return err(at.error());
    UniqueHandle h = open_entry(at->path, FILE_READ_ATTRIBUTES);
    if (!h) return last_error();
    auto kind = kind_of(h.get());
    if (!kind) return err(kind.error());
    if (kind->link && !at->name.empty()) return err(std::string(kLinkOnPath));
    const std::string shown = win32::narrow(at->path);
    auto r = kind->directory ? w->add(at->path, L"", recursive, shown) : w->add(at->parent, at->name, false, shown);
    if (!r) return err(r.error());
  }
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace shell::native_fs

namespace shell {

// Windows paths are compared in one form; "..", which the rules refuse, never reaches here.
std::string normalize_path(std::string_view absolute_path) { return windows_paths::normal_form(absolute_path); }

}  // namespace shell
