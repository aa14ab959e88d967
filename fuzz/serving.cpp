// The local origin's serving rules: the table key of a request and the type of what is served.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "shell/serving.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key = shell::request_key(text);
  if (key.empty() || key[0] != '/' || (key.size() > 1 && key[1] == '/')) std::abort();
  if (shell::request_key(key) != key && key.back() != '/' && key.find_first_of("?#%") == std::string::npos) std::abort();
  const std::string type = shell::content_type_for(key, std::span(data, size));
  if (type.empty() || type.find('/') == std::string::npos) std::abort();
  return 0;
}
