#include "shell/services/process.hpp"

namespace shell {

Result<void> spawn_detached(const std::string& executable, const std::vector<std::string>&) {
  return err("failed to start " + executable + ": starting a process is not available on Windows yet");
}

}  // namespace shell
