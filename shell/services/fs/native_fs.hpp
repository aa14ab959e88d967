#pragma once
// File-system access for the file service that never follows a link below a base folder.
//
// Every operation names a Location: a base folder that the scope admitted (opened as it is,
// links in the base itself included) and a path below it that is walked without following
// any link, so the path the scope checked is the one that is opened. Only regular files are
// opened as files; opening never blocks on a FIFO or a device.
//
// Each platform implements this header once (native_fs_posix.cpp, native_fs_windows.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::native_fs {

// True for the characters that separate path components on this platform.
bool is_separator(char c);

// A base folder (absolute) and the components below it, separated by '/', none of them
// empty, "." or ".."; `relative` is empty for the base folder itself.
struct Location {
  std::string base;
  std::string relative;
};

// The error text of an operation refused because a link lies on the path below the base
// folder (or is the path itself, where a link is not what the operation acts on).
inline constexpr std::string_view kLinkOnPath = "the path runs through a symbolic link";
// The error text when a file is required and the path names something else.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

struct Metadata {
  bool is_file = false, is_directory = false, is_symlink = false, readonly = false;
  std::uint64_t size = 0;
  double mtime_ms = 0, atime_ms = 0;
  std::optional<double> birthtime_ms;
  // What the platform has of these; absent fields are reported as null.
  std::optional<std::uint64_t> dev, ino, nlink, rdev, blksize, blocks;
  std::optional<std::uint32_t> mode, uid, gid, file_attributes;
};

struct DirEntry {
  std::string name;
  bool is_file = false, is_directory = false, is_symlink = false;  // of the entry itself
};

struct OpenOptions {
  bool read = false, write = false, append = false, truncate = false;
  bool create = false;      // create when missing
  bool create_new = false;  // create, failing when something is there
  std::uint32_t mode = 0644;  // permission bits of a created file, where the platform has them
};

// An open regular file. Not thread-safe: callers serialise use of one file.
class File {
 public:
  File();
  ~File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> read(std::uint8_t* data, std::size_t size);
  // Writes all of it.
  Result<void> write(const std::uint8_t* data, std::size_t size);
  enum class Whence { Start, Current, End };
  Result<std::uint64_t> seek(std::int64_t offset, Whence whence);
  Result<Metadata> stat();
  Result<void> truncate(std::uint64_t length);
  // Closes with the platform's report (a deferred write error); the destructor closes silently.
  Result<void> close();

  struct Handle;

 private:
  friend Result<File> open_file(const Location&, const OpenOptions&);
  std::unique_ptr<Handle> h_;
};

Result<File> open_file(const Location& at, const OpenOptions& options);

// The metadata of the entry, or nothing when there is none. With `of_link` a link at the end of
// the path is described itself; without it a link there is refused (kLinkOnPath).
Result<std::optional<Metadata>> metadata(const Location& at, bool of_link);

Result<std::vector<DirEntry>> read_dir(const Location& at);

// Creates the folder; `recursive` creates the missing folders on the way, the base folder too.
Result<void> make_dir(const Location& at, bool recursive, std::uint32_t mode = 0755);

// Removes a file, a link (not its target) or an empty folder; `recursive` removes a folder with
// everything below it, never following a link.
Result<void> remove(const Location& at, bool recursive);

Result<void> rename(const Location& from, const Location& to);

// Watches folders or files for changes until the watcher is destroyed. `on_event` runs on the
// watcher's own thread with the kind ("create", "modify", "remove", "rename") and the absolute
// paths it concerns.
class Watcher {
 public:
  virtual ~Watcher() = default;
};
using WatchCallback = std::function<void(const std::string& kind, const std::vector<std::string>& paths)>;
Result<std::unique_ptr<Watcher>> watch(const std::vector<Location>& targets, bool recursive, WatchCallback on_event);

// Tests: resolve below the base one component at a time even where the platform could do it
// in one step.
void use_component_walk(bool on);

}  // namespace shell::native_fs
