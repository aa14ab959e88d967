#pragma once
// Reading one argument of a command call. Only the named key is read; other keys are ignored.
// Every refusal has the form
//   "invalid args `KEY` for command `NAME`: " + detail
// where detail is
//   "command NAME missing required key KEY"                         (key absent),
//   "command NAME expected a value for key KEY but the IPC call used a bytes payload",
//   or the reader's "invalid type: found ..., expected ..." message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell {

// Parses the JSON text of a call's arguments. A top-level key whose value is a non-empty
// array of byte values is read by the byte-array codec and held as a JSON binary value, so a
// document of many megabytes is not turned into millions of JSON numbers; the readers below
// give it back as the array it was (arg_json) or as bytes (arg_bytes).
Result<Json> parse_call_args(std::string_view text);

// The text value of `key`.
Result<std::string> arg_string(const CommandCall& call, std::string_view key);
// The byte string of `key`, written on the page as a JSON array of integers 0..255.
Result<Bytes> arg_bytes(const CommandCall& call, std::string_view key);
// The JSON value of `key`, whatever its type.
Result<Json> arg_json(const CommandCall& call, std::string_view key);
// As arg_json, but an absent key (or null) is no error.
Result<std::optional<Json>> arg_optional_json(const CommandCall& call, std::string_view key);

// The frame and details, for callers that read nested values themselves.
std::string args_error(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "invalid type: found " + describe_json(found) + ", expected " + expected
std::string type_detail(const Json& found, std::string_view expected);
// What a JSON value is, in words: "null", "the boolean true", "the integer 5", "the number 1.5",
// "a string", "an array", "an object".
std::string describe_json(const Json& value);

// The id of a channel the page passed as an argument ("__CHANNEL__:" + id), or nothing when the
// value is not one.
std::optional<std::uint32_t> channel_id(const Json& value);

// Decodes %XX escapes (header values of a raw-bytes call, URL paths); a "%" not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace shell
