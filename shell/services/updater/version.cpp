// Semantic versions: parsing and precedence.
#include <charconv>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return err("invalid version: " + std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0') return err("invalid version: " + std::string(what) + " has a leading zero");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return err("invalid version: " + std::string(what) + " is too large");
  return v;
}

Result<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return err("invalid version: empty identifier");
    for (char c : id)
      if (!is_ident_char(c)) return err("invalid version: unexpected character '" + std::string(1, c) + "'");
    if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return err("invalid version: pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Identifier lists: numeric ones compare as numbers and sort before alphanumeric ones; a
// shorter list that is a prefix of a longer one sorts first.
std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
    if (na && nb) {
      // No leading zeros in pre-release numbers: compare by length, then text.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos))
      return err("invalid version \"" + std::string(text) + "\": expected major.minor.patch");
    auto piece = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    auto n = parse_number(piece, names[i]);
    if (!n) return err(n.error() + " (\"" + std::string(text) + "\")");
    *parts[i] = *n;
    start = dot + 1;
  }
  if (has_pre) {
    auto ids = parse_idents(pre, true);
    if (!ids) return err(ids.error() + " (\"" + std::string(text) + "\")");
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_idents(build, false);
    if (!ids) return err(ids.error() + " (\"" + std::string(text) + "\")");
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Build metadata takes no part in precedence.
  return compare_idents(a.pre, b.pre);
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    s += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) s += '.';
      s += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return s;
}

}  // namespace shell::updater
