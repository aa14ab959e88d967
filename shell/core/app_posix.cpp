// POSIX parts of the application: the executable's folder, thread names, the environment.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "environment.hpp"
#include "shell/app.hpp"

namespace shell {

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot resolve the executable: " + ec.message());
  return exe.parent_path();
}

Result<void> set_environment_variable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return err("failed to set " + name + ": " + std::string(std::strerror(errno)));
  return {};
}

std::string current_thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

}  // namespace shell
