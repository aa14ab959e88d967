#include <windows.h>

#include "file_io.hpp"
#include "shell/win32_text.hpp"

namespace shell::fsio {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Milliseconds since 1970 of a FILETIME (100 ns steps since 1601).
Json epoch_ms(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks == 0) return nullptr;
  return Json(double(std::int64_t(ticks / 10000) - 11644473600000LL));
}

}  // namespace

Result<Bytes> read_all(const std::string& path) {
  Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err("failed to open file at path: " + path + " with error: " + win32::last_error_text());
  Bytes out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(std::size_t(size.QuadPart));
  std::uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return err("failed to read file at path: " + path + " with error: " + win32::last_error_text());
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<void> write_all(const std::string& path, const std::uint8_t* data, std::size_t size, bool append, bool create) {
  const DWORD access = append ? FILE_APPEND_DATA : GENERIC_WRITE;
  const DWORD disposition = create ? (append ? OPEN_ALWAYS : CREATE_ALWAYS) : (append ? OPEN_EXISTING : TRUNCATE_EXISTING);
  Handle h(::CreateFileW(win32::widen(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return err("failed to open file at path: " + path + " with error: " + win32::last_error_text());
  std::size_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data + done, chunk, &n, nullptr))
      return err("failed to write file at path: " + path + " with error: " + win32::last_error_text());
    done += n;
  }
  return {};
}

Result<bool> exists(const std::string& path) {
  if (::GetFileAttributesW(win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME) return false;
  return err("failed to check path: " + path + " with error: " + win32::error_text(e));
}

Result<Json> metadata(const std::string& path, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(::CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                         nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info))
    return err("failed to get metadata of path: " + path + " with error: " + win32::last_error_text());
  const DWORD a = info.dwFileAttributes;
  const bool link = !follow && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  const bool dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return Json{{"isFile", !dir && !link},
              {"isDirectory", dir && !link},
              {"isSymlink", link},
              {"size", (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow},
              {"mtime", epoch_ms(info.ftLastWriteTime)},
              {"atime", epoch_ms(info.ftLastAccessTime)},
              {"birthtime", epoch_ms(info.ftCreationTime)},
              {"readonly", (a & FILE_ATTRIBUTE_READONLY) != 0},
              {"fileAttributes", std::uint32_t(a)},
              {"dev", std::uint64_t(info.dwVolumeSerialNumber)},
              {"ino", (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
              {"mode", nullptr},
              {"nlink", std::uint64_t(info.nNumberOfLinks)},
              {"uid", nullptr},
              {"gid", nullptr},
              {"rdev", nullptr},
              {"blksize", nullptr},
              {"blocks", nullptr}};
}

Result<void> make_dir(const std::string& path) {
  if (!::CreateDirectoryW(win32::widen(path).c_str(), nullptr))
    return err("failed to create directory at path: " + path + " with error: " + win32::last_error_text());
  return {};
}

}  // namespace shell::fsio
