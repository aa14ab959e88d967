// The release record of the update feed.
#include <regex>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

bool is_rfc3339(const std::string& s) {
  static const std::regex re(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  return std::regex_match(s, re);
}

Result<ReleaseEntry> read_entry(const Json& j, const std::string& where) {
  if (!j.is_object()) return err("invalid release record: " + where + " is not an object");
  auto url = j.find("url");
  auto sig = j.find("signature");
  if (url == j.end() || !url->is_string()) return err("invalid release record: " + where + " has no `url`");
  if (sig == j.end() || !sig->is_string()) return err("invalid release record: " + where + " has no `signature`");
  return ReleaseEntry{url->get<std::string>(), sig->get<std::string>()};
}

}  // namespace

Result<Release> parse_release(const Json& record) {
  if (!record.is_object()) return err("invalid release record: not a JSON object");
  Release r;
  r.raw = record;

  auto ver = record.find("version");
  if (ver == record.end()) ver = record.find("name");
  if (ver == record.end() || !ver->is_string()) return err("invalid release record: no `version`");
  std::string_view vtext = ver->get_ref<const std::string&>();
  if (!vtext.empty() && vtext[0] == 'v') vtext.remove_prefix(1);
  auto v = parse_version(vtext);
  if (!v) return err("invalid release record: " + v.error());
  r.version = std::move(*v);

  if (auto n = record.find("notes"); n != record.end() && !n->is_null()) {
    if (!n->is_string()) return err("invalid release record: `notes` is not a text");
    r.notes = n->get<std::string>();
  }
  if (auto d = record.find("pub_date"); d != record.end() && !d->is_null()) {
    if (!d->is_string() || !is_rfc3339(d->get<std::string>()))
      return err("invalid release record: `pub_date` is not an RFC 3339 date");
    r.pub_date = d->get<std::string>();
  }

  if (auto p = record.find("platforms"); p != record.end()) {
    if (!p->is_object()) return err("invalid release record: `platforms` is not an object");
    for (auto it = p->begin(); it != p->end(); ++it) {
      auto e = read_entry(it.value(), "platform \"" + it.key() + "\"");
      if (!e) return err(e.error());
      r.platforms.emplace_back(it.key(), std::move(*e));
    }
  } else {
    auto e = read_entry(record, "the record");
    if (!e) return err("invalid release record: neither `platforms` nor `url` and `signature`");
    r.direct = std::move(*e);
  }
  return r;
}

Result<ReleaseEntry> entry_for(const Release& release, std::string_view target) {
  if (release.direct) return *release.direct;
  for (const auto& [key, entry] : release.platforms)
    if (key == target) return entry;
  return err("the platform \"" + std::string(target) + "\" was not found in the release record's `platforms`");
}

}  // namespace shell::updater
