// Installer hand-over on Windows: not available yet; an update then fails with a clear error.
#include "installer.hpp"

namespace shell::updater {

Result<Installer> prepare_installer(Bytes, const std::string&) {
  return err("installing an update is not available on Windows yet");
}

Result<std::string> launch_installer(const Installer&, const std::string&, const std::vector<std::string>&) {
  return err("installing an update is not available on Windows yet");
}

}  // namespace shell::updater
