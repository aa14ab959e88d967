#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "shell/services/process.hpp"

extern char** environ;

namespace shell {

std::string self_executable() { return "/proc/self/exe"; }

Result<void> spawn_detached(const std::string& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(executable.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new instance starts with default signal handling and nothing blocked, in a session
  // of its own so it outlives this one.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err("failed to start " + executable + ": " + std::strerror(rc));
  return {};
}

}  // namespace shell
