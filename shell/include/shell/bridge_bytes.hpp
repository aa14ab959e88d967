#pragma once
// Byte strings on the bridge: a JSON array with one integer 0..255 per byte, e.g. [37,80,68,70].
// Hand-written in both directions; documents of many megabytes cross the bridge this way.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell {

using BridgeBytes = Bytes;

// Compact form: decimal integers without leading zeros, "," between them, no spaces.
std::string write_bridge_bytes(std::span<const std::uint8_t> bytes);
void append_bridge_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// Strict readers: a JSON array whose every element is an integer from 0 to 255. Anything else
// is refused with a message naming what was found and what was expected.
Result<Bytes> read_bridge_bytes_text(std::string_view json_text);
// Also takes a JSON binary value (see parse_call_args).
Result<Bytes> read_bridge_bytes(const Json& value);
// Reads the array at the start of `text`, which may go on after it; `consumed` is its length.
Result<Bytes> read_bridge_bytes_prefix(std::string_view text, std::size_t& consumed);

// A JSON reply carrying a byte string, written once by the fast writer.
inline Reply bridge_bytes_reply(std::span<const std::uint8_t> bytes) {
  return Reply::json_text_of(write_bridge_bytes(bytes));
}

}  // namespace shell
