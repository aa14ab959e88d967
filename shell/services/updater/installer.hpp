#pragma once
// Hands over to a verified installer: a fresh private folder, the file, the process.
#include <string>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell::updater {

struct Installer {
  std::string file_name;
  Bytes data;
};

// The installer in the downloaded bytes: the first file of a zip archive, or the bytes as they
// are named after the address's last segment. A name that is not plain letters, digits, ".",
// "-" and "_" becomes "installer".
Result<Installer> unpack_installer(Bytes downloaded, const std::string& url);

// unpack_installer, then the check that it is something this platform can start.
Result<Installer> prepare_installer(Bytes downloaded, const std::string& url);

// Writes the installer into a new private folder under temp_dir (empty: the system's) and
// starts it in its unattended update mode with args handed on ("--update" on Linux; "/UPDATE",
// or msiexec "/passive" for a package, on Windows); does not wait for it.
Result<std::string> launch_installer(const Installer& installer, const std::string& temp_dir,
                                     const std::vector<std::string>& args);

}  // namespace shell::updater
