#include "shell/acl.hpp"

#include <algorithm>

namespace shell {

bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {

bool entry_matches(const GrantEntry& e, const CommandCall& call) {
  const bool context_ok = e.local ? call.local : (!call.local && glob_match(e.remote_url, call.origin));
  if (!context_ok) return false;
  auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
  };
  return any(e.webviews, call.webview) || any(e.windows, call.window);
}

bool any_entry_matches(const std::map<std::string, std::vector<GrantEntry>>& table, const CommandCall& call) {
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const GrantEntry& e) { return entry_matches(e, call); });
}

}  // namespace

bool acl_allows(const ResolvedGrants& grants, const CommandCall& call, std::string_view unchecked_name) {
  if (!unchecked_name.empty() && call.name == unchecked_name) return true;
  if (!call.name.starts_with("plugin:") && !grants.own_commands_checked) return true;
  if (grants.denied.count(call.name)) return false;
  return any_entry_matches(grants.allowed, call);
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace shell
