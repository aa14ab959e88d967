#pragma once
// JSON text that comes from outside the program (call arguments, headers, the release record):
// parsed with a nesting limit, so nothing that later walks the value (copy, compare, dump)
// recurses deeper than that.
#include <cstddef>
#include <string_view>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell {

inline constexpr std::size_t kMaxJsonDepth = 128;

// True when arrays and objects in the text nest deeper than `limit` (strings are skipped; text
// that is not JSON is measured as far as its brackets go). One pass, no recursion.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The text's value; the error is "not valid JSON" or "nested more than N levels deep".
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The detail of a nesting refusal: "nested more than N levels deep".
std::string nesting_detail(std::size_t limit = kMaxJsonDepth);

}  // namespace shell
