#pragma once
// Hands over to a verified installer: a fresh private folder that receives the download as it
// arrives, the installer taken out of it, and the process started from that very file.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/result.hpp"
#include "shell/services/updater.hpp"

namespace shell::updater {

struct LaunchHooks {
  // Called with the folder once the installer is in place, right before it starts.
  std::function<void(const std::string& folder)> before_start;
  // Windows: stands in for ShellExecuteExW (its SHELLEXECUTEINFOW*).
  std::function<bool(void* info)> shell_execute;
};

// A new folder under the temporary folder (empty: the system's) that only the user can open,
// holding the download. Dropping it removes the folder with what it holds, unless an installer
// was started from it.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> create(const std::string& temp_dir);
  virtual ~Staging() = default;

  virtual const std::string& folder() const = 0;
  // Appends a piece to the download.
  virtual Result<void> write(std::span<const std::uint8_t> piece) = 0;
  virtual std::uint64_t size() const = 0;
  // Fills out from the download's bytes at offset.
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // The whole download in memory at once (mapped from the file).
  virtual Result<void> whole(const std::function<void(std::span<const std::uint8_t>)>& use) = 0;
  // A second file beside the download, for the installer taken out of an archive.
  virtual Result<void> write_unpacked(std::span<const std::uint8_t> piece) = 0;
  // Names the installer (the unpacked file, else the download) `name`, checks that this
  // platform can start it and starts it in its update mode with args. The name may gain the
  // extension of its kind (Windows). Answers the started file's path.
  virtual Result<std::string> start(const std::string& name, bool unpacked, const std::vector<std::string>& args,
                                    const LaunchHooks& hooks) = 0;
};

// The download seen as signed data, read from its file.
SignedData signed_data(Staging& staging);

// Takes the installer out of the download (the first file of a zip archive, or the download
// itself named after the address's last segment; a name that is not plain letters, digits,
// ".", "-" and "_" becomes "installer") and starts it.
Result<std::string> install(Staging& staging, const std::string& url, const std::vector<std::string>& args,
                            const LaunchHooks& hooks = {});

// The same for bytes in memory, written to a fresh folder under temp_dir first.
Result<std::string> launch_installer(Bytes downloaded, const std::string& url, const std::string& temp_dir,
                                     const std::vector<std::string>& args, const LaunchHooks& hooks = {});

// The file name an installer takes on this platform from its first bytes, or why this platform
// cannot start it.
Result<std::string> installer_name(std::span<const std::uint8_t> head, std::string name);

// The last segment of an address's path.
std::string url_file_name(const std::string& url);

// One instance of the program at a time updates: a lock on a file in `folder` (created when
// missing). Answers nothing when another process holds it.
class InstanceLock {
 public:
  static Result<std::unique_ptr<InstanceLock>> try_acquire(const std::string& folder);
  virtual ~InstanceLock() = default;
};

}  // namespace shell::updater
