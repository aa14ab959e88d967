// Semantic versions and RFC 3339 dates: the hand-written readers against their definitions.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "shell/services/updater.hpp"

namespace {

// The date check's definition; only run on short texts, where a backtracking match is cheap.
bool rfc3339_by_regex(const std::string& s) {
  static const std::regex re(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  if (!std::regex_match(s, re)) return false;
  // The day exists in its month.
  const int year = std::stoi(s.substr(0, 4)), month = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size <= 64 && is_rfc3339(text) != rfc3339_by_regex(std::string(text))) std::abort();

  // Two versions: the text up to the first newline and the rest.
  const auto nl = text.find('\n');
  auto a = parse_version(text.substr(0, nl));
  if (a.ok()) {
    if (text.starts_with('v') || text.starts_with('V')) std::abort();
    auto again = parse_version(a->to_string());
    if (!again.ok() || compare(*again, *a) != 0 || again->to_string() != a->to_string()) std::abort();
  }
  if (nl != std::string_view::npos) {
    auto b = parse_version(text.substr(nl + 1));
    if (a.ok() && b.ok()) {
      if ((compare(*a, *b) < 0) != (compare(*b, *a) > 0) || (compare(*a, *b) == 0) != (compare(*b, *a) == 0)) std::abort();
      // Build metadata takes no part in precedence.
      Version bare = *a;
      bare.build.clear();
      if (compare(bare, *a) != 0) std::abort();
    }
  }
  return 0;
}
