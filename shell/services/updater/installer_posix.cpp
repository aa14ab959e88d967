// Linux: the installer is an executable or a script, started from a fresh 0700 folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installer.hpp"
#include "shell/services/updater.hpp"

extern char** environ;

namespace shell::updater {
namespace {

bool startable(const Bytes& d) {
  bool elf = d.size() >= 4 && d[0] == 0x7f && d[1] == 'E' && d[2] == 'L' && d[3] == 'F';
  bool script = d.size() >= 2 && d[0] == '#' && d[1] == '!';
  return elf || script;
}

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

}  // namespace

Result<Installer> prepare_installer(Bytes downloaded, const std::string& url) {
  auto inst = unpack_installer(std::move(downloaded), url);
  if (!inst) return inst;
  if (!startable(inst->data)) return err("the downloaded installer is neither an executable nor a script");
  return inst;
}

Result<std::string> launch_installer(const Installer& installer, const std::string& temp_dir,
                                     const std::vector<std::string>& args) {
  std::string base = temp_dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/pelmora-update-XXXXXX";
  if (!mkdtemp(tmpl.data())) return err(os_error("cannot create a folder in " + base, errno));
  std::string path = tmpl + "/" + installer.file_name;

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return err(os_error("cannot create " + path, errno));
  const std::uint8_t* p = installer.data.data();
  std::size_t left = installer.data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(os_error("cannot write " + path, e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(os_error("cannot write " + path, errno));

  std::vector<std::string> argv_s{path, "--update"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its own session, so it outlives this process and its terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(os_error("cannot start " + path, rc));
  return path;
}

}  // namespace shell::updater
