// The byte-array reader against the generic JSON reader on the same text, and the writer's
// round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_bytes.hpp"
#include "shell/json_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = shell::read_bridge_bytes_text(text);

  std::size_t used = 0;
  auto prefix = shell::read_bridge_bytes_prefix(text, used);
  if (prefix.ok() && (used > size || (fast.ok() && *prefix != *fast))) std::abort();

  // The generic reader skips a byte order mark; the bridge never sends one.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    auto generic = shell::parse_json(text);
    if (generic.ok()) {
      auto bytes = shell::read_bridge_bytes(*generic);
      if (bytes.ok() != fast.ok()) std::abort();
      if (fast.ok() && *bytes != *fast) std::abort();
    } else if (fast.ok() && !shell::json_nesting_exceeds(text)) {
      std::abort();  // accepted text that is not JSON
    }
  }
  if (fast.ok()) {
    auto again = shell::read_bridge_bytes_text(shell::write_bridge_bytes(*fast));
    if (!again.ok() || *again != *fast) std::abort();
  }
  return 0;
}
