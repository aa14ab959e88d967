// Release archives: the installer taken out of a zip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "shell/services/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::updater;
  std::span<const std::uint8_t> bytes(data, size);
  (void)looks_like_zip(bytes);
  auto member = unzip_first_file(bytes);
  if (member.ok() && (member->data.size() > kMaxInstallerSize || member->name.find('/') != std::string::npos))
    std::abort();
  return 0;
}
