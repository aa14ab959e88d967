// POSIX back-end of the conversion's operating-system pieces.
#include "conversion/os.hpp"

#include "conversion/warm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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

using Clock = std::chrono::steady_clock;

shell::Error os_err(int code) { return shell::err(error_text(code)); }

}  // namespace

std::string error_text(int code) {
  std::array<char, 256> buf{};
  const char* msg = ::strerror_r(code, buf.data(), buf.size());
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

struct WorkFolder::Handles {
  Fd dir;
  Fd lock;
};

WorkFolder::WorkFolder(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
WorkFolder::WorkFolder(WorkFolder&& other) noexcept = default;
WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept = default;
// Closing the lock's descriptor releases the lock.
WorkFolder::~WorkFolder() = default;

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
  auto handles = std::make_unique<Handles>();
  handles->dir.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_err(errno);
  if (!S_ISDIR(st.st_mode)) return os_err(ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_err(EPERM);
  // Our own folder with other modes (an older program, a umask): owner only.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return os_err(errno);
  return WorkFolder(std::move(handles));
}

shell::Result<bool> WorkFolder::lock(std::chrono::milliseconds limit) {
  if (handles_->lock.get() >= 0) return true;
  int fd = ::openat(handles_->dir.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_err(errno);
  Fd lock(fd);
  // flock locks belong to the open file description, so two conversions of one process exclude
  // each other as two processes do. There is no timed flock: try again, a little less often as
  // the wait grows, until the limit.
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_err(errno);
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  handles_->lock = std::move(lock);
  return true;
}

shell::Result<void> WorkFolder::write_file(std::string_view name, const shell::Bytes& bytes) {
  int fd = ::openat(handles_->dir.get(), std::string(name).c_str(),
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
  int fd = ::openat(handles_->dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
  if (::unlinkat(handles_->dir.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) return os_err(errno);
  return {};
}

namespace {

// What the guard reports about the converter on its status pipe.
struct GuardReport {
  enum Kind : int { kEnded, kNotStarted } kind;
  int value;  // kEnded: the wait status; kNotStarted: the error code
};

// After the converter has ended, its pipes are read only this much longer: a helper it left
// behind may hold them open for its whole life.
constexpr auto kPipeGrace = std::chrono::milliseconds(200);

// The program as execvp would find it: a name with a slash as it is, a bare name on the search
// path. Resolved before forking, where nothing may allocate.
std::optional<std::string> find_program(const std::string& program) {
  struct stat st {};
  if (program.find('/') != std::string::npos) {
    if (::stat(program.c_str(), &st) != 0) return std::nullopt;
    return program;
  }
  if (program.empty()) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view search = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t from = 0; from <= search.size();) {
    std::size_t to = std::min(search.find(':', from), search.size());
    std::string dir(search.substr(from, to - from));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    from = to + 1;
  }
  return std::nullopt;
}

// Everything from here to the exec runs in a forked copy of a threaded program: system calls only.

void end_own_group(int) { ::kill(0, SIGKILL); }

// Places the descriptors at 3, 4, ... in order and closes every other one from 3 up.
void keep_only(std::initializer_list<int> fds) {
  int moved[8];
  int n = 0;
  const int first_free = 3 + static_cast<int>(fds.size());
  for (int fd : fds) moved[n++] = ::fcntl(fd, F_DUPFD, first_free);
  for (int i = 0; i < n; ++i) ::dup2(moved[i], 3 + i);
  ::close_range(static_cast<unsigned>(first_free), ~0U, 0);
}

void report(int fd, GuardReport r) {
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The guard leads a new process group, starts the converter in it, reports how the converter
// ended and then waits to be ended with the group. A parent-death signal, and a parent that has
// already gone, end the whole group.
[[noreturn]] void guard_main(pid_t parent, const char* path, char* const* argv, char* const* envp, int in_fd,
                             int out_fd, int err_fd, int status_fd) {
  ::setpgid(0, 0);
  struct sigaction end_group {};
  end_group.sa_handler = end_own_group;
  ::sigemptyset(&end_group.sa_mask);
  ::sigaction(SIGTERM, &end_group, nullptr);
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);

  keep_only({in_fd, out_fd, err_fd, status_fd});  // now 3, 4, 5, 6
  constexpr int kStatus = 6;
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report(kStatus, {GuardReport::kNotStarted, errno});
    for (;;) ::pause();
  }
  const pid_t guard = ::getpid();
  const pid_t child = ::_Fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    ::dup2(3, 0);
    ::dup2(4, 1);
    ::dup2(5, 2);
    keep_only({exec_pipe[1]});
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::umask(077);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    int code = errno;
    while (::write(3, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  if (child < 0) {
    report(kStatus, {GuardReport::kNotStarted, errno});
    for (;;) ::pause();
  }
  // The streams are the converter's alone from now on.
  ::close(exec_pipe[1]);
  ::close(3);
  ::close(4);
  ::close(5);
  int code = 0;
  ssize_t n;
  do n = ::read(exec_pipe[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) report(kStatus, {GuardReport::kNotStarted, code});
  else report(kStatus, {GuardReport::kEnded, status});
  for (;;) ::pause();
}

// A converter started under its guard; destroying it ends the whole group.
class Group {
 public:
  static shell::Result<Group> start(const ConverterCommand& command, int in_fd, int out_fd, int err_fd) {
    auto path = find_program(command.program);
    if (!path) return shell::err("program not found");
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return os_err(errno);
    Fd status_r(status[0]), status_w(status[1]);
    const pid_t parent = ::getpid();
    const pid_t guard = ::_Fork();
    if (guard < 0) return os_err(errno);
    if (guard == 0) guard_main(parent, path->c_str(), argv.data(), environ, in_fd, out_fd, err_fd, status_w.get());
    // Also from this side, so that the group exists before anyone may need to end it.
    ::setpgid(guard, guard);
    return Group(guard, std::move(status_r));
  }

  Group(Group&& o) noexcept : guard_(std::exchange(o.guard_, -1)), status_(std::move(o.status_)) {}
  Group& operator=(Group&&) = delete;
  ~Group() { end(); }

  int status_fd() const { return status_.get(); }
  pid_t id() const { return guard_; }

  void end() {
    if (guard_ <= 0) return;
    ::killpg(guard_, SIGKILL);
    while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_ = -1;
  }

 private:
  Group(pid_t guard, Fd status) : guard_(guard), status_(std::move(status)) {}
  pid_t guard_ = -1;
  Fd status_;
};

int poll_timeout(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

shell::Result<ChildOutcome> run_child(const ConverterCommand& command, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return os_err(errno);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_err(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_err(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  auto group = Group::start(command, null_in.get(), out_w.get(), err_w.get());
  if (!group) return shell::err(group.error());
  null_in.reset();
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  std::optional<GuardReport> ended;
  std::optional<Clock::time_point> stop_reading;
  std::array<pollfd, 3> fds{{{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {group->status_fd(), POLLIN, 0}}};
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    const bool streams_open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (ended && !streams_open) break;
    if (fds[2].fd < 0 && !ended) break;  // the guard went without a word: ended from outside
    const auto until = stop_reading.value_or(deadline);
    if (Clock::now() >= until) {
      outcome.timed_out = !stop_reading;
      break;
    }
    int r = ::poll(fds.data(), fds.size(), poll_timeout(until));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      if (p.fd == group->status_fd()) {
        GuardReport got{};
        ssize_t n = ::read(p.fd, &got, sizeof got);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof got)) {
          ended = got;
          stop_reading = Clock::now() + kPipeGrace;
        }
        p.fd = -1;
        continue;
      }
      ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return os_err(errno);
      }
      if (n == 0) {
        p.fd = -1;  // poll ignores negative descriptors
        continue;
      }
      if (p.fd == err_r.get()) outcome.standard_error.insert(outcome.standard_error.end(), buf.data(), buf.data() + n);
    }
  }
  group->end();

  if (ended && ended->kind == GuardReport::kNotStarted) {
    if (ended->value == ENOENT) return shell::err("program not found");
    return os_err(ended->value);
  }
  if (ended && WIFEXITED(ended->value)) outcome.exit_code = WEXITSTATUS(ended->value);
  if (ended) outcome.success = WIFEXITED(ended->value) && WEXITSTATUS(ended->value) == 0;
  return outcome;
}

namespace {

// A thread that lives as long as the program. A parent-death signal fires when the thread that
// started the child ends, so children meant to outlive one call are started from here.
class LastingThread {
 public:
  static LastingThread& get() {
    static auto* thread = new LastingThread;  // never destroyed: the thread runs until the process ends
    return *thread;
  }

  void run(const std::function<void()>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(m_);
      jobs_.push_back([&] {
        fn();
        done.set_value();
      });
    }
    cv_.notify_one();
    finished.wait();
  }

 private:
  LastingThread() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

struct Resident::State {
  Group group;
  Fd channel;  // a socket: a write to a converter that has gone fails instead of raising SIGPIPE
  std::string pending;
};

Resident::Resident(std::unique_ptr<State> state) : state_(std::move(state)) {}
Resident::Resident(Resident&& other) noexcept = default;
Resident& Resident::operator=(Resident&& other) noexcept = default;
Resident::~Resident() = default;

shell::Result<Resident> Resident::start(const ConverterCommand& command) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return os_err(errno);
  Fd ours(pair[0]), theirs(pair[1]);
  Fd null_err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_err.get() < 0) return os_err(errno);
  std::optional<shell::Result<Group>> group;
  LastingThread::get().run([&] { group.emplace(Group::start(command, theirs.get(), theirs.get(), null_err.get())); });
  if (!*group) return shell::err(group->error());
  return Resident(std::unique_ptr<State>(new State{std::move(group->value()), std::move(ours), {}}));
}

std::vector<std::string> Resident::socket_files() const {
  const pid_t group = state_->group.id();
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp) || pgrp != group) continue;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> files;
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    if ((f >> num >> refs >> proto >> flags >> type >> st >> inode >> path) && path.rfind('/', 0) == 0 && inodes.count(inode))
      files.push_back(path);
  }
  return files;
}

shell::Result<void> Resident::send(std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(state_->channel.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

shell::Result<std::string> Resident::receive(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto& pending = state_->pending;
  std::array<char, 4096> buf;
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (Clock::now() >= deadline) return shell::err("no answer in time");
    pollfd p{state_->channel.get(), POLLIN, 0};
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r < 0 && errno != EINTR) return os_err(errno);
    if (r <= 0) continue;
    ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) return shell::err("the converter has ended");
    pending.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace pelmora::os

namespace pelmora {

// The native bytes read as UTF-8.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Converter platform_converter() {
  auto command = [](const WorkFiles& files) { return libreoffice_command(files, office_profiles(files.folder) / "cold"); };
  return {user_temp_folder, command, conversion_limit(), libreoffice_warm_converter()};
}

std::optional<std::filesystem::path> user_temp_folder() {
  // The runtime folder is the user's own (0700); an unset or relative value is ignored.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return std::filesystem::path(tmp);
  return std::filesystem::path("/tmp");
}

}  // namespace pelmora
