// Linux: the installer is an executable or a script. Its folder is made and used through a
// descriptor of the temporary folder, and it starts from a descriptor of the very file that was
// written and verified, never by its path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "installer.hpp"

extern char** environ;

namespace shell::updater {
namespace {

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error("cannot write " + what, errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr const char* kDownload = "download";
constexpr const char* kUnpacked = "unpacked";

class PosixStaging final : public Staging {
 public:
  PosixStaging(Fd base, std::string name, std::string folder, Fd dir, Fd file)
      : base_(std::move(base)), name_(std::move(name)), folder_(std::move(folder)), dir_(std::move(dir)),
        download_(std::move(file)) {}

  ~PosixStaging() override {
    if (started_) return;
    download_.reset();
    unpacked_.reset();
    // Everything in it is ours; the folder goes only while it is still the one at its name.
    if (DIR* d = ::fdopendir(::dup(dir_.get()))) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      ::closedir(d);
      for (const auto& n : names) ::unlinkat(dir_.get(), n.c_str(), 0);
    }
    struct stat at {}, ours {};
    if (::fstatat(base_.get(), name_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(dir_.get(), &ours) == 0 &&
        at.st_dev == ours.st_dev && at.st_ino == ours.st_ino)
      ::unlinkat(base_.get(), name_.c_str(), AT_REMOVEDIR);
  }

  const std::string& folder() const override { return folder_; }
  std::uint64_t size() const override { return size_; }

  Result<void> write(std::span<const std::uint8_t> piece) override {
    if (auto r = write_all(download_.get(), piece, folder_ + "/" + kDownload); !r) return r;
    size_ += piece.size();
    return {};
  }

  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const ssize_t n = ::pread(download_.get(), out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(os_error("cannot read " + folder_ + "/" + kDownload, errno));
      if (n == 0) return err("cannot read " + folder_ + "/" + kDownload + ": it is shorter than was written");
      out = out.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Result<void> whole(const std::function<void(std::span<const std::uint8_t>)>& use) override {
    if (size_ == 0) {
      use({});
      return {};
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, download_.get(), 0);
    if (p == MAP_FAILED) return err(os_error("cannot read " + folder_ + "/" + kDownload, errno));
    use({static_cast<const std::uint8_t*>(p), size_});
    ::munmap(p, size_);
    return {};
  }

  Result<void> write_unpacked(std::span<const std::uint8_t> piece) override {
    if (!unpacked_) {
      unpacked_.reset(::openat(dir_.get(), kUnpacked, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!unpacked_) return err(os_error("cannot create " + folder_ + "/" + kUnpacked, errno));
    }
    return write_all(unpacked_.get(), piece, folder_ + "/" + kUnpacked);
  }

  Result<std::string> start(const std::string& name, bool unpacked, const std::vector<std::string>& args,
                            const LaunchHooks& hooks) override {
    Fd& written = unpacked ? unpacked_ : download_;
    if (!written) return err("the archive holds no installer");
    std::uint8_t head[4] = {};
    const ssize_t got = ::pread(written.get(), head, sizeof head, 0);
    auto checked = installer_name({head, got > 0 ? static_cast<std::size_t>(got) : 0}, name);
    if (!checked) return err(checked.error());
    const std::string path = folder_ + "/" + name;
    if (::renameat(dir_.get(), unpacked ? kUnpacked : kDownload, dir_.get(), name.c_str()) != 0)
      return err(os_error("cannot name " + path, errno));
    if (::fchmod(written.get(), 0700) != 0) return err(os_error("cannot make " + path + " executable", errno));
    // The start takes a read-only descriptor of that same file: no writable one may stay open.
    Fd program(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!program || !same_file(program.get(), written.get())) return err("cannot open " + path + " to start it");
    download_.reset();
    unpacked_.reset();
    const bool script = head[0] == '#' && head[1] == '!';

    std::vector<std::string> argv_s{path, "--update"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error("cannot start " + path, errno));
    Fd report_read(report[0]), report_write(report[1]);

    if (hooks.before_start) hooks.before_start(folder_);
    const pid_t pid = ::fork();
    if (pid < 0) return err(os_error("cannot start " + path, errno));
    if (pid == 0) {
      // Its own session, so it outlives this process and its terminal; it runs in its folder.
      // A script's interpreter reads it through /dev/fd, so its descriptor stays open for it.
      ::setsid();
      int e = 0;
      if (::fchdir(dir_.get()) != 0 || (script && ::fcntl(program.get(), F_SETFD, 0) != 0)) e = errno;
      if (e == 0) {
        ::execveat(program.get(), "", argv.data(), environ, AT_EMPTY_PATH);
        e = errno;
      }
      (void)!::write(report_write.get(), &e, sizeof e);
      ::_exit(127);
    }
    report_write.reset();
    int e = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &e, sizeof e);
    while (n < 0 && errno == EINTR);
    if (n == sizeof e) {
      ::waitpid(pid, nullptr, 0);
      return err(os_error("cannot start " + path, e));
    }
    started_ = true;
    return path;
  }

 private:
  Fd base_;
  std::string name_, folder_;
  Fd dir_, download_, unpacked_;
  std::uint64_t size_ = 0;
  bool started_ = false;
};

class PosixLock final : public InstanceLock {
 public:
  explicit PosixLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;  // the lock ends with the descriptor
};

// mkdir -p with 0700 for the parts it makes.
bool make_folders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

Result<std::string> installer_name(std::span<const std::uint8_t> d, std::string name) {
  const bool elf = d.size() >= 4 && d[0] == 0x7f && d[1] == 'E' && d[2] == 'L' && d[3] == 'F';
  const bool script = d.size() >= 2 && d[0] == '#' && d[1] == '!';
  if (!elf && !script) return err("the downloaded installer is neither an executable nor a script");
  return name;
}

Result<std::unique_ptr<Staging>> Staging::create(const std::string& temp_dir) {
  std::string base = temp_dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return err(os_error("cannot open the temporary folder " + base, errno));
  struct stat st {};
  if (::fstat(base_fd.get(), &st) != 0) return err(os_error("cannot open the temporary folder " + base, errno));
  // Another user who may rename or replace what is in it could swap the installer's folder.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return err("the temporary folder " + base + " is not the user's: it cannot hold the installer");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return err("the temporary folder " + base + " can be written by others without the sticky bit: other users can change it");

  std::random_device random;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = "pelmora-update-";
    for (int i = 0; i < 12; ++i) name += kChars[random() % (sizeof kChars - 1)];
    if (::mkdirat(base_fd.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 8) return err(os_error("cannot create a folder in " + base, errno));
  }
  const std::string folder = base + "/" + name;
  Fd dir(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    ::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR);
    return err(os_error("cannot open " + folder, e));
  }
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077))
    return err("cannot use " + folder + ": it is not the user's alone");
  Fd file(::openat(dir.get(), kDownload, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    const int e = errno;
    ::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR);
    return err(os_error("cannot create " + folder + "/" + kDownload, e));
  }
  return std::unique_ptr<Staging>(
      new PosixStaging(std::move(base_fd), std::move(name), folder, std::move(dir), std::move(file)));
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return err("the program's data folder is unknown");
  if (!make_folders(folder)) return err(os_error("cannot create " + folder, errno));
  const std::string path = folder + "/update.lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(os_error("cannot open " + path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return err(os_error("cannot lock " + path, errno));
  }
  return std::unique_ptr<InstanceLock>(new PosixLock(std::move(fd)));
}

}  // namespace shell::updater
