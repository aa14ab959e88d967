// POSIX back-end of the conversion's operating-system pieces.
#include "conversion/os.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

extern char** environ;

namespace pelmora::os {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

shell::Error os_err(int code) { return shell::err(error_text(code)); }

std::string name_string(std::string_view name) { return std::string(name); }

}  // namespace

std::string error_text(int code) {
  std::array<char, 256> buf{};
  const char* msg = ::strerror_r(code, buf.data(), buf.size());
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

shell::Result<WorkFolder> WorkFolder::open(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return os_err(ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_err(errno);

  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    struct stat link {};
    if (code == ENOTDIR && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) code = ELOOP;
    return os_err(code);
  }
  Fd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return os_err(errno);
  if (!S_ISDIR(st.st_mode)) return os_err(ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_err(EPERM);
  // Our own folder with other modes (an older program, a umask): owner only.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return os_err(errno);
  return WorkFolder(dir.release());
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    close_all();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

WorkFolder::~WorkFolder() { close_all(); }

void WorkFolder::close_all() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
  if (dir_fd_ >= 0) ::close(dir_fd_);
  lock_fd_ = dir_fd_ = -1;
}

shell::Result<void> WorkFolder::lock() {
  if (lock_fd_ >= 0) return {};
  int fd = ::openat(dir_fd_, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_err(errno);
  Fd lock(fd);
  // flock locks belong to the open file description, so two conversions of one process exclude
  // each other as two processes do.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_err(errno);
  }
  lock_fd_ = lock.release();
  return {};
}

shell::Result<void> WorkFolder::write_file(std::string_view name, const shell::Bytes& bytes) {
  int fd = ::openat(dir_fd_, name_string(name).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_err(errno);
  Fd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) return os_err(errno);
  return {};
}

shell::Result<shell::Bytes> WorkFolder::read_file(std::string_view name) {
  int fd = ::openat(dir_fd_, name_string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_err(errno);
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_err(errno);
  if (!S_ISREG(st.st_mode)) return os_err(EISDIR);
  shell::Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
  return out;
}

shell::Result<void> WorkFolder::remove_file(std::string_view name) {
  if (::unlinkat(dir_fd_, name_string(name).c_str(), 0) != 0 && errno != ENOENT) return os_err(errno);
  return {};
}

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

// Reads both pipes until both are closed; standard output is read and dropped.
int drain(int out_fd, int err_fd, shell::Bytes& err_bytes) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::uint8_t, 1 << 16> buf;
  int open_count = 2;
  while (open_count > 0) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (n == 0) {
        p.fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      if (p.fd == err_fd) err_bytes.insert(err_bytes.end(), buf.data(), buf.data() + n);
    }
  }
  return 0;
}

}  // namespace

shell::Result<ChildOutcome> run_child(const ConverterCommand& command) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_err(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_err(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);
  // The converter gets the three standard streams and none of the program's other descriptors.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
  if (rc != 0) return os_err(rc);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, command.program.c_str(), &actions.a, nullptr, argv.data(), environ);
  if (rc == ENOENT) return shell::err("program not found");
  if (rc != 0) return os_err(rc);
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  int drain_error = drain(out_r.get(), err_r.get(), outcome.standard_error);
  out_r.reset();
  err_r.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_err(errno);
  }
  if (drain_error != 0) return os_err(drain_error);
  outcome.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace pelmora::os

namespace pelmora {

std::optional<std::filesystem::path> user_temp_folder() {
  // The runtime folder is the user's own (0700); an unset or relative value is ignored.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return std::filesystem::path(tmp);
  return std::filesystem::path("/tmp");
}

Converter platform_converter() { return {user_temp_folder, libreoffice_command}; }

}  // namespace pelmora
