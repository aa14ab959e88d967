// File-system access below a base folder for POSIX systems: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one openat with O_NOFOLLOW per component.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "native_fs.hpp"
#include "shell/services/fs.hpp"

namespace shell::native_fs {

bool is_separator(char c) { return c == '/'; }

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::optional<std::string> refusal(std::string_view) { return std::nullopt; }

std::string real_location(const std::string& path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return path;
  return normalize_path(real.string());
}

namespace {

std::atomic<bool> g_component_walk{false};
std::atomic<bool> g_no_openat2{false};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error os_error(int code) {
  if (code == ELOOP || code == EXDEV) return err(std::string(kLinkOnPath));
  return err(std::strerror(code));
}

std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    if (j > i) out.push_back(relative.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The parent's components and the last one ("a/b/c" -> "a/b", "c").
std::pair<std::string, std::string> split_last(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

Result<Fd> open_base(const std::string& base) {
  const int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  return Fd(fd);
}

// Opens one component below `dir` without following it when it is a link.
int open_component(int dir, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // O_DIRECTORY on a link answers ENOTDIR; report it as the link it is.
    if (errno == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      else errno = ENOTDIR;
    }
    return -1;
  }
  if (flags & O_PATH) {  // O_PATH | O_NOFOLLOW opens a link itself
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

// Opens `relative` below the folder `dir`, never following a link; -1 and errno on failure.
int open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  const char* path = relative.empty() ? "." : relative.c_str();
  if (!g_component_walk.load() && !g_no_openat2.load()) {
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    g_no_openat2.store(true);
  }
  const auto parts = components(relative);
  if (parts.empty()) return ::openat(dir, ".", flags | O_CLOEXEC, mode);
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = open_component(cur.get(), parts[i], O_PATH | O_DIRECTORY, 0);
    if (next < 0) return -1;
    cur = Fd(next);
  }
  return open_component(cur.get(), parts.back(), flags, mode);
}

Result<Fd> open_at(const Location& at, int flags, mode_t mode = 0) {
  auto base = open_base(at.base);
  if (!base) return err(base.error());
  const int fd = open_beneath(base->get(), at.relative, flags, mode);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

// The folder that holds the entry and the entry's name. For the base folder itself: the
// folder above it.
struct Parent {
  Fd dir;
  std::string name;
};

Result<Parent> open_parent(const Location& at) {
  if (at.relative.empty()) {
    const std::filesystem::path base(at.base);
    auto up = open_base(base.parent_path().string());
    if (!up) return err(up.error());
    return Parent{std::move(*up), base.filename().string()};
  }
  auto [dir, name] = split_last(at.relative);
  auto fd = open_at({at.base, dir}, O_PATH | O_DIRECTORY);
  if (!fd) return err(fd.error());
  return Parent{std::move(*fd), name};
}

double millis(const timespec& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_nsec / 1000000); }

Metadata metadata_of(const struct stat& st) {
  Metadata m;
  m.is_file = S_ISREG(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.readonly = (st.st_mode & 0222) == 0;
  m.size = std::uint64_t(st.st_size);
  m.mtime_ms = millis(st.st_mtim);
  m.atime_ms = millis(st.st_atim);
  m.dev = std::uint64_t(st.st_dev);
  m.ino = std::uint64_t(st.st_ino);
  m.nlink = std::uint64_t(st.st_nlink);
  m.rdev = std::uint64_t(st.st_rdev);
  m.blksize = std::uint64_t(st.st_blksize);
  m.blocks = std::uint64_t(st.st_blocks);
  m.mode = std::uint32_t(st.st_mode);
  m.uid = std::uint32_t(st.st_uid);
  m.gid = std::uint32_t(st.st_gid);
  return m;
}

void entry_kind(int dir, const char* name, unsigned char type, DirEntry& e) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    e.is_file = S_ISREG(st.st_mode);
    e.is_directory = S_ISDIR(st.st_mode);
    e.is_symlink = S_ISLNK(st.st_mode);
    return;
  }
  e.is_file = type == DT_REG;
  e.is_directory = type == DT_DIR;
  e.is_symlink = type == DT_LNK;
}

// The names in the folder, "." and ".." left out.
Result<std::vector<std::string>> names_in(int folder) {
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return os_error(e);
  return names;
}

// Removes `name` in `dir` and, for a folder, everything below it; links are removed, not followed.
// However deep the tree, this holds one folder open at a time (beside `dir`) and keeps only the
// names still to remove on its own stack: it climbs back through "..", checking that each folder
// it reaches is the one it came down from.
Result<void> remove_tree(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return os_error(errno);
    return {};
  }
  struct Level {
    std::string name;  // in the folder above
    dev_t dev;
    ino_t ino;
    std::vector<std::string> left;  // entries not removed yet
  };
  std::vector<Level> levels;
  Fd cur;
  // Enters the folder `child` of the current one (of `dir` for the first).
  auto enter = [&](const std::string& child) -> Result<void> {
    const int fd = open_component(levels.empty() ? dir : cur.get(), child, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return os_error(errno);
    Fd folder(fd);
    struct stat fst {};
    if (::fstat(folder.get(), &fst) != 0) return os_error(errno);
    auto names = names_in(folder.get());
    if (!names) return err(names.error());
    levels.push_back({child, fst.st_dev, fst.st_ino, std::move(*names)});
    cur = std::move(folder);
    return {};
  };
  if (auto r = enter(name); !r) return r;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.left.empty()) {
      const std::string entry = std::move(level.left.back());
      level.left.pop_back();
      struct stat est {};
      if (::fstatat(cur.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return os_error(errno);
      }
      if (S_ISDIR(est.st_mode)) {
        if (auto r = enter(entry); !r) return r;
      } else if (::unlinkat(cur.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        return os_error(errno);
      }
      continue;
    }
    // The folder is empty: remove it from the one above.
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) {
      cur.reset();
      if (::unlinkat(dir, done.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
      break;
    }
    const int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return os_error(errno);
    cur = Fd(up);
    struct stat ust {};
    if (::fstat(cur.get(), &ust) != 0) return os_error(errno);
    if (ust.st_dev != levels.back().dev || ust.st_ino != levels.back().ino)
      return err("a folder was moved while its tree was removed");
    if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  }
  return {};
}

}  // namespace

void use_component_walk(bool on) { g_component_walk.store(on); }

struct File::Handle {
  Fd fd;
};

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

Result<std::size_t> File::read(std::uint8_t* data, std::size_t size) {
  if (!h_) return err("the file is closed");
  for (;;) {
    const ssize_t n = ::read(h_->fd.get(), data, size);
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<void> File::write(const std::uint8_t* data, std::size_t size) {
  if (!h_) return err("the file is closed");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(h_->fd.get(), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += std::size_t(n);
  }
  return {};
}

Result<std::uint64_t> File::seek(std::int64_t offset, Whence whence) {
  if (!h_) return err("the file is closed");
  const int w = whence == Whence::Start ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(h_->fd.get(), off_t(offset), w);
  if (at < 0) return os_error(errno);
  return std::uint64_t(at);
}

Result<Metadata> File::stat() {
  if (!h_) return err("the file is closed");
  struct stat st {};
  if (::fstat(h_->fd.get(), &st) != 0) return os_error(errno);
  return metadata_of(st);
}

Result<void> File::truncate(std::uint64_t length) {
  if (!h_) return err("the file is closed");
  if (::ftruncate(h_->fd.get(), off_t(length)) != 0) return os_error(errno);
  return {};
}

Result<void> File::close() {
  if (!h_) return {};
  const int fd = h_->fd.release();
  h_.reset();
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

Result<File> open_file(const Location& at, const OpenOptions& o) {
  int flags = O_NONBLOCK | O_NOCTTY;  // a FIFO or a device must not block the open
  const bool writes = o.write || o.append;
  flags |= (o.read && writes) ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (o.append) flags |= O_APPEND;
  if (o.truncate && writes) flags |= O_TRUNC;
  if (o.create_new) flags |= O_CREAT | O_EXCL;
  else if (o.create) flags |= O_CREAT;
  auto fd = open_at(at, flags, mode_t(o.mode));
  if (!fd) {
    if (fd.error() == std::strerror(ENXIO)) return err(std::string(kNotRegularFile));  // a FIFO with no reader
    return err(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFile));
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  File f;
  f.h_ = std::make_unique<File::Handle>();
  f.h_->fd = std::move(*fd);
  return f;
}

Result<std::optional<Metadata>> metadata(const Location& at, bool of_link) {
  struct stat st {};
  if (at.relative.empty()) {
    if (::stat(at.base.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<Metadata>();
      return os_error(errno);
    }
    return std::optional<Metadata>(metadata_of(st));
  }
  auto parent = open_parent(at);
  if (!parent) {
    if (parent.error() == std::strerror(ENOENT) || parent.error() == std::strerror(ENOTDIR))
      return std::optional<Metadata>();
    return err(parent.error());
  }
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Metadata>();
    return os_error(errno);
  }
  if (S_ISLNK(st.st_mode) && !of_link) return err(std::string(kLinkOnPath));
  return std::optional<Metadata>(metadata_of(st));
}

Result<std::vector<DirEntry>> read_dir(const Location& at) {
  auto fd = open_at(at, O_RDONLY | O_DIRECTORY);
  if (!fd) return err(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return os_error(errno);
  fd->release();
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    DirEntry e;
    e.name = ent->d_name;
    entry_kind(::dirfd(d), ent->d_name, ent->d_type, e);
    out.push_back(std::move(e));
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return os_error(e);
  return out;
}

Result<void> make_dir(const Location& at, bool recursive, std::uint32_t mode) {
  if (!recursive) {
    if (at.relative.empty()) {
      if (::mkdir(at.base.c_str(), mode_t(mode)) != 0) return os_error(errno);
      return {};
    }
    auto parent = open_parent(at);
    if (!parent) return err(parent.error());
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), mode_t(mode)) != 0) return os_error(errno);
    return {};
  }
  // The base folder comes from the configuration: create it as named.
  std::error_code ec;
  std::filesystem::create_directories(at.base, ec);
  if (ec) return err(ec.message());
  auto base = open_base(at.base);
  if (!base) return err(base.error());
  Fd cur = std::move(*base);
  for (const auto& part : components(at.relative)) {
    if (::mkdirat(cur.get(), part.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return os_error(errno);
    const int next = open_component(cur.get(), part, O_PATH | O_DIRECTORY, 0);
    if (next < 0) return os_error(errno);
    cur = Fd(next);
  }
  return {};
}

Result<void> remove(const Location& at, bool recursive) {
  auto parent = open_parent(at);
  if (!parent) return err(parent.error());
  if (recursive) return remove_tree(parent->dir.get(), parent->name);
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return os_error(errno);
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

Result<void> rename(const Location& from, const Location& to) {
  auto a = open_parent(from);
  if (!a) return err(a.error());
  auto b = open_parent(to);
  if (!b) return err(b.error());
  if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0) return os_error(errno);
  return {};
}

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_EXCL_UNLINK;

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(Fd inotify, Fd wake, bool recursive, WatchCallback cb)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), recursive_(recursive), cb_(std::move(cb)) {}

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

  // Watches the entry (already opened without following links) and, for a recursive watch of a
  // folder, every folder below it.
  Result<void> add(const Location& at, int fd, bool is_dir) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(inotify_.get(), proc.c_str(), kWatchMask);
    if (wd < 0) return os_error(errno);
    {
      std::lock_guard lock(m_);
      paths_[wd] = {at, is_dir};
    }
    if (!is_dir || !recursive_) return {};
    auto entries = read_dir(at);
    if (!entries) return {};
    for (const auto& e : *entries) {
      if (!e.is_directory) continue;
      add_below(at, e.name);
    }
    return {};
  }

  void start() { thread_ = std::thread([this] { loop(); }); }

 private:
  struct Watched {
    Location at;
    bool is_dir;
  };

  static std::string absolute(const Location& at) {
    if (at.relative.empty()) return at.base;
    return (at.base == "/" ? "/" : at.base + "/") + at.relative;
  }

  void add_below(const Location& dir, const std::string& name) {
    Location child{dir.base, dir.relative.empty() ? name : dir.relative + "/" + name};
    auto fd = open_at(child, O_PATH | O_DIRECTORY);
    if (fd) (void)add(child, fd->get(), true);
  }

  void loop() {
    alignas(inotify_event) char buf[16384];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    Watched w;
    {
      std::lock_guard lock(m_);
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      w = it->second;
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);
        return;
      }
    }
    const std::string name = ev.len ? std::string(ev.name) : std::string();
    const std::string path = name.empty() ? absolute(w.at) : absolute(w.at) + "/" + name;
    const char* kind = nullptr;
    if (ev.mask & IN_CREATE) kind = "create";
    else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) kind = "modify";
    else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) kind = "remove";
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) kind = "rename";
    if (!kind) return;
    if (recursive_ && w.is_dir && !name.empty() && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)))
      add_below(w.at, name);
    cb_(kind, {path});
  }

  Fd inotify_, wake_;
  bool recursive_;
  WatchCallback cb_;
  std::mutex m_;
  std::map<int, Watched> paths_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> watch(const std::vector<Location>& targets, bool recursive, WatchCallback on_event) {
  Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (in.get() < 0) return os_error(errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return os_error(errno);
  auto w = std::make_unique<InotifyWatcher>(std::move(in), std::move(wake), recursive, std::move(on_event));
  for (const auto& t : targets) {
    auto fd = open_at(t, O_PATH);
    if (!fd) return err(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return os_error(errno);
    auto r = w->add(t, fd->get(), S_ISDIR(st.st_mode));
    if (!r) return err(r.error());
  }
  w->start();
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace shell::native_fs

namespace shell {

std::string normalize_path(std::string_view absolute_path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < absolute_path.size()) {
    while (i < absolute_path.size() && native_fs::is_separator(absolute_path[i])) ++i;
    size_t j = i;
    while (j < absolute_path.size() && !native_fs::is_separator(absolute_path[j])) ++j;
    std::string_view part = absolute_path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace shell
