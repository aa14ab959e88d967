// minisign signature and public-key texts, and Base64, as the updater reads them.
#include <cstdint>
#include <string_view>

#include "shell/services/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base64_decode(text);
  // The signature text, a NUL, the key text; the signed data is fixed.
  const auto cut = text.find('\0');
  const std::string_view sig = text.substr(0, cut);
  const std::string_view key = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  static constexpr std::string_view installer = "#!/bin/sh\necho installed\n";
  (void)verify_minisign({reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size()}, sig, key);
  return 0;
}
