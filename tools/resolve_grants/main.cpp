// Resolves the capabilities against the services' permission definitions and writes the C++
// source of pelmora::generated::resolved_grants() and permission_manifests().
//
//   resolve_grants --permissions DIR --out FILE.cpp CAPABILITY.json...
//
// A permission file (DIR/*.json) describes one key ("core:window", "fs", ...):
//   key          the key; operations of "core:NAME" are called as "plugin:NAME|op", of any
//                other key KEY as "plugin:KEY|op"
//   operations   every operation OP gets the permissions "allow-OP" and "deny-OP" (with "_"
//                written as "-")
//   default      members of the key's default set
//   permissions  further permissions: {allow?: [op], deny?: [op], scope?: {allow?, deny?}}
//   sets         permission sets: id -> member identifiers
// A member is "id" (same key) or "key:id". A permission with a scope and no operations adds
// its scope to the service's global scope.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cpp_literal.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Error carrying a ready-made message; main prints it after "resolve_grants: error:" and exits
// with 1.
struct Failure {
  std::string message;
};

// Never returns, so callers such as read_json need no return or value after a call to it.
[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Commands one permission allows or denies, plus optional scope lists. A scope side is engaged
// only when the file gives that side, so a missing side becomes null in the manifest JSON and an
// empty list does not.
struct Permission {
  std::vector<std::string> allow, deny;
  std::optional<std::vector<json>> scope_allow, scope_deny;
};

// One permission file, keyed by its "key"; sets map set id to member references, which are
// resolved later by Resolver::expand.
struct Manifest {
  std::string key;
  std::vector<std::string> default_members;
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

// Reads the whole file first and only then parses it, so a parse error is reported with the file's
// path.
json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (const json::exception& e) {
    fail(path.string() + ": not valid JSON: " + e.what());
  }
}

// A null value, which is what value(name, json()) returns for an absent key, gives an empty list.
// Any other value must be an array whose items are all strings.
std::vector<std::string> string_list(const json& v, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_array()) fail(where + ": expected a list of texts");
  std::vector<std::string> out;
  for (const auto& s : v) {
    if (!s.is_string()) fail(where + ": expected a list of texts");
    out.push_back(s.get<std::string>());
  }
  return out;
}

// Only underscores change, e.g. "set_title" becomes "set-title".
std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Reads one permission file into a Manifest, in a fixed order: generated operation permissions
// first, then explicit "permissions", then "default", then "sets". Because generated ids go in
// first, an explicit permission named "allow-X" or "deny-X" for a listed operation X fails as
// defined twice. Sets are read last so that a set whose name matches any permission, or "default",
// can be rejected. Default and set members are not checked here; run resolves them once every file
// is loaded.
Manifest load_manifest(const fs::path& path) {
  const json j = read_json(path);
  const std::string where = path.filename().string();
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) fail(where + ": missing \"key\"");
  Manifest m;
  m.key = j["key"].get<std::string>();
  // Rejects "default" as an id because expand always treats "default" as the default set and would
  // never reach such a permission.
  auto add = [&](const std::string& id, Permission p) {
    if (id == "default" || !m.permissions.emplace(id, std::move(p)).second)
      fail(where + ": permission \"" + id + "\" defined twice");
  };
  // For example, op "set_title" yields "allow-set-title", which allows the command "set_title".
  // The command keeps its underscores and only the id is kebab-cased.
  for (const auto& op : string_list(j.value("operations", json()), where + " operations")) {
    add("allow-" + kebab(op), Permission{{op}, {}, {}, {}});
    add("deny-" + kebab(op), Permission{{}, {op}, {}, {}});
  }
  if (j.contains("permissions")) {
    for (const auto& [id, p] : j["permissions"].items()) {
      const std::string pw = where + " permission \"" + id + "\"";
      Permission perm;
      perm.allow = string_list(p.value("allow", json()), pw);
      perm.deny = string_list(p.value("deny", json()), pw);
      if (p.contains("scope")) {
        const json& s = p["scope"];
        // Each side is assigned only if present, leaving the other optional disengaged.
        for (const char* side : {"allow", "deny"}) {
          if (!s.contains(side)) continue;
          if (!s[side].is_array()) fail(pw + ": scope." + side + " must be a list");
          (std::string(side) == "allow" ? perm.scope_allow : perm.scope_deny) =
              s[side].get<std::vector<json>>();
        }
      }
      add(id, std::move(perm));
    }
  }
  m.default_members = string_list(j.value("default", json()), where + " default");
  if (j.contains("sets")) {
    for (const auto& [id, members] : j["sets"].items()) {
      // json object keys are already unique, so this only guards against clashes with permissions
      // and the reserved name.
      if (m.permissions.count(id) || id == "default")
        fail(where + ": set \"" + id + "\" clashes with a permission");
      m.sets[id] = string_list(members, where + " set \"" + id + "\"");
    }
  }
  return m;
}

// Owns all manifests and turns references into concrete (key, permission id) pairs, expanding
// default and named sets recursively.
class Resolver {
 public:
  explicit Resolver(std::map<std::string, Manifest> manifests) : manifests_(std::move(manifests)) {}

  // Every permission a reference stands for, as (key, permission id), in order.
  void expand(const std::string& ref, const std::string& own_key, const std::string& where,
              std::vector<std::pair<std::string, std::string>>& out, std::set<std::string>& active) {
    // Splits at the last colon, so "core:window:default" gives key "core:window" and id "default".
    // Without a colon the reference belongs to own_key.
    std::string key = own_key, id = ref;
    if (auto pos = ref.rfind(':'); pos != std::string::npos) {
      key = ref.substr(0, pos);
      id = ref.substr(pos + 1);
    }
    auto mit = manifests_.find(key);
    if (key.empty() || mit == manifests_.end() || id.empty())
      fail(where + ": unknown permission \"" + ref + "\" (no permissions are defined under \"" + key + "\")");
    const Manifest& m = mit->second;
    const std::string full = key + ":" + id;
    // active holds the chain of references currently being expanded, so re-entering one means a
    // cycle. It is erased on the way out, so two sets that share a member are not a cycle, and
    // that member is then output twice.
    if (!active.insert(full).second) fail(where + ": permission set \"" + full + "\" contains itself");
    // The default set is checked before named sets and permissions, which load_manifest keeps from
    // using that name.
    if (id == "default") {
      for (const auto& member : m.default_members) expand(member, key, where, out, active);
    } else if (auto sit = m.sets.find(id); sit != m.sets.end()) {
      for (const auto& member : sit->second) expand(member, key, where, out, active);
    } else if (m.permissions.count(id)) {
      out.emplace_back(key, id);
    } else {
      fail(where + ": unknown permission \"" + ref + "\"");
    }
    active.erase(full);
  }

  // Uses at(), which throws std::out_of_range for an unknown pair. The pairs passed here come from
  // expand, which only emits existing permissions.
  const Permission& permission(const std::string& key, const std::string& id) const {
    return manifests_.at(key).permissions.at(id);
  }
  const std::map<std::string, Manifest>& manifests() const { return manifests_; }

 private:
  std::map<std::string, Manifest> manifests_;
};

// The prefix test rfind(..., 0) == 0 maps "core:window" to "window" and leaves "fs" as "fs".
std::string service_of(const std::string& key) {
  return key.rfind("core:", 0) == 0 ? key.substr(5) : key;
}

// One capability's targets, copied into the list of every command it allows or denies.
struct Entry {
  bool local = true;
  std::vector<std::string> windows, webviews;
  bool operator<(const Entry& o) const {
    return std::tie(local, windows, webviews) < std::tie(o.local, o.windows, o.webviews);
  }
};

// Command name such as "plugin:window|set_title" maps to entries. Global scopes map each service
// to its (allow, deny) value lists.
struct Tables {
  std::map<std::string, std::vector<Entry>> allowed, denied;
  std::map<std::string, std::pair<std::vector<json>, std::vector<json>>> global_scopes;
};

// Checks one capability file and appends its grants to t. Each top-level reference must name a key
// and gets a fresh active set. Each command a resolved permission lists receives a copy of the
// capability's entry, so a command reached twice gets duplicate entries.
void resolve_capability(Resolver& r, const fs::path& path, Tables& t) {
  const json c = read_json(path);
  const std::string file = path.filename().string();
  if (!c.is_object() || !c.contains("identifier") || !c["identifier"].is_string())
    fail(file + ": missing \"identifier\"");
  const std::string where = "capability \"" + c["identifier"].get<std::string>() + "\" (" + file + ")";
  if (c.contains("remote")) fail(where + ": remote pages are not supported");
  // An absent "local" counts as true, so only an explicit false is rejected.
  if (!c.value("local", true)) fail(where + ": a capability must grant local pages");
  Entry entry;
  entry.windows = string_list(c.value("windows", json()), where + " windows");
  entry.webviews = string_list(c.value("webviews", json()), where + " webviews");
  if (entry.windows.empty() && entry.webviews.empty()) fail(where + ": names no window and no web view");
  std::vector<std::pair<std::string, std::string>> perms;
  for (const auto& ref : string_list(c.value("permissions", json()), where + " permissions")) {
    if (ref.find(':') == std::string::npos) fail(where + ": permission \"" + ref + "\" names no key");
    std::set<std::string> active;
    r.expand(ref, "", where, perms, active);
  }
  for (const auto& [key, id] : perms) {
    const Permission& p = r.permission(key, id);
    const std::string service = service_of(key);
    const bool has_scope = p.scope_allow || p.scope_deny;
    // A permission may carry commands or a scope but not both, since a scope here can only be
    // recorded as the service's global scope.
    if (has_scope && (!p.allow.empty() || !p.deny.empty()))
      fail(where + ": \"" + key + ":" + id + "\" carries a scope of its own, which is not supported");
    for (const auto& op : p.allow) t.allowed["plugin:" + service + "|" + op].push_back(entry);
    for (const auto& op : p.deny) t.denied["plugin:" + service + "|" + op].push_back(entry);
    if (has_scope) {
      auto& lists = t.global_scopes[service];
      if (p.scope_allow) lists.first.insert(lists.first.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny) lists.second.insert(lists.second.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
  }
}

// Builds the JSON embedded as permission_manifests(): per key, the default set, every permission
// with its commands and scope (null sides where absent), and every set.
json manifests_json(const Resolver& r) {
  json out = json::object();
  for (const auto& [key, m] : r.manifests()) {
    json perms = json::object();
    for (const auto& [id, p] : m.permissions) {
      json scope = {{"allow", p.scope_allow ? json(*p.scope_allow) : json()},
                    {"deny", p.scope_deny ? json(*p.scope_deny) : json()}};
      perms[id] = {{"identifier", id},           {"description", nullptr},
                   {"commands", {{"allow", p.allow}, {"deny", p.deny}}},
                   {"scope", scope},             {"platforms", nullptr},
                   {"version", nullptr}};
    }
    json sets = json::object();
    for (const auto& [id, members] : m.sets)
      sets[id] = {{"identifier", id}, {"description", ""}, {"permissions", members}};
    out[key] = {{"default_permission", {{"identifier", "default"}, {"description", ""}, {"permissions", m.default_members}}},
                {"permissions", perms},
                {"permission_sets", sets},
                {"global_scope_schema", nullptr}};
  }
  return out;
}

// Lengthens the delimiter with underscores until ")DELIM\"" no longer occurs in the text. For
// example, text containing )PELMORA" gets the delimiter PELMORA_.
std::string raw_literal(const std::string& text) {
  std::string delim = "PELMORA";
  while (text.find(")" + delim + "\"") != std::string::npos) delim += "_";
  return "R\"" + delim + "(" + text + ")" + delim + "\"";
}

// Renders a brace initializer such as {"a", "b"} using literal() for each item.
std::string string_vector(const std::vector<std::string>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + literal(v[i]);
  return s + "}";
}

// std::map iterates in key order, so the generated statements come out in a fixed order for the
// same input.
void emit_table(std::ostream& o, const char* member, const std::map<std::string, std::vector<Entry>>& table) {
  for (const auto& [name, entries] : table) {
    o << "  {\n    auto& list = g." << member << "[" << literal(name) << "];\n";
    for (const auto& e : entries)
      o << "    list.push_back(entry(" << (e.local ? "true" : "false") << ", " << string_vector(e.windows)
        << ", " << string_vector(e.webviews) << "));\n";
    o << "  }\n";
  }
}

std::string generate(const Tables& t, const json& manifests) {
  std::ostringstream o;
  o << "// Generated by tools/resolve_grants from config/capabilities and config/permissions.\n"
       "#include \"generated.hpp\"\n\n"
       "namespace pelmora::generated {\n"
       "namespace {\n"
       "shell::GrantEntry entry(bool local, std::vector<std::string> windows, std::vector<std::string> webviews) {\n"
       "  shell::GrantEntry e;\n  e.local = local;\n  e.windows = std::move(windows);\n"
       "  e.webviews = std::move(webviews);\n  return e;\n}\n"
       "}  // namespace\n\n"
       "shell::ResolvedGrants resolved_grants() {\n  shell::ResolvedGrants g;\n";
  emit_table(o, "allowed", t.allowed);
  emit_table(o, "denied", t.denied);
  for (const auto& [service, lists] : t.global_scopes) {
    o << "  {\n    auto& s = g.global_scopes[" << literal(service) << "];\n";
    // Each scope value is dumped to JSON text here and parsed back by the generated code at run
    // time.
    for (const auto& v : lists.first) o << "    s.allow.push_back(nlohmann::json::parse(" << literal(v.dump()) << "));\n";
    for (const auto& v : lists.second) o << "    s.deny.push_back(nlohmann::json::parse(" << literal(v.dump()) << "));\n";
    o << "  }\n";
  }
  // sizeof text counts the terminating NUL, which the returned view leaves out.
  o << "  g.own_commands_checked = false;\n  return g;\n}\n\n"
       "std::string_view permission_manifests() {\n  static const char text[] = "
    << raw_literal(manifests.dump()) << ";\n  return {text, sizeof text - 1};\n}\n\n"
       "}  // namespace pelmora::generated\n";
  return o.str();
}

// A flag given as the last argument, with no value after it, is taken as a capability path. The
// usage check then fails if the flag's own value is still missing.
int run(int argc, char** argv) {
  fs::path perm_dir, out;
  std::vector<fs::path> capabilities;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--permissions" && i + 1 < argc) perm_dir = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else capabilities.emplace_back(a);
  }
  if (perm_dir.empty() || out.empty() || capabilities.empty())
    fail("usage: resolve_grants --permissions DIR --out FILE.cpp CAPABILITY.json...");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(perm_dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // directory_iterator order is unspecified. Sorting fixes which of two files with the same key is
  // reported as the duplicate.
  std::sort(files.begin(), files.end());
  std::map<std::string, Manifest> manifests;
  for (const auto& f : files) {
    Manifest m = load_manifest(f);
    std::string key = m.key;
    if (!manifests.emplace(key, std::move(m)).second) fail(f.filename().string() + ": key \"" + key + "\" defined twice");
  }
  Resolver r(std::move(manifests));
  // Every member of every set must resolve, whether a capability uses it or not.
  for (const auto& [key, m] : r.manifests()) {
    // The results are discarded; the point is that any bad or cyclic member fails here. An empty
    // default list expands to nothing, and active is empty again after each call, so sharing it is
    // fine.
    std::vector<std::pair<std::string, std::string>> sink;
    std::set<std::string> active;
    r.expand("default", key, "permissions of \"" + key + "\"", sink, active);
    for (const auto& [id, members] : m.sets) r.expand(id, key, "permissions of \"" + key + "\"", sink, active);
  }
  Tables t;
  for (const auto& c : capabilities) resolve_capability(r, c, t);
  const std::string text = generate(t, manifests_json(r));
  // Leave an unchanged file alone so nothing is rebuilt for nothing.
  {
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    // A missing output file leaves in false, so it is written. An identical one returns before
    // touching its timestamp.
    if (in && ss.str() == text) return 0;
  }
  fs::create_directories(out.parent_path());
  std::ofstream o(out, std::ios::binary);
  o << text;
  if (!o) fail("cannot write " + out.string());
  return 0;
}

}  // namespace

// Failure does not derive from std::exception, so both handlers are needed. The second catches
// library errors such as filesystem or out_of_range exceptions.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "resolve_grants: error: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "resolve_grants: error: " << e.what() << "\n";
    return 1;
  }
}
