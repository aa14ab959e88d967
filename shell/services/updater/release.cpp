// The release record of the update feed.
#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

// Reads fixed-width fields of an RFC 3339 date-time from left to right; no backtracking.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool digits(std::size_t n, unsigned lo, unsigned hi, unsigned* value = nullptr) {
    if (s_.size() - i_ < n) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    if (value) *value = v;
    return v >= lo && v <= hi;
  }
  bool one_of(std::string_view chars) {
    if (i_ == s_.size() || chars.find(s_[i_]) == std::string_view::npos) return false;
    ++i_;
    return true;
  }
  bool peek(std::string_view chars) const { return i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos; }
  // One or more digits.
  bool fraction() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool at_end() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

Result<ReleaseEntry> read_entry(const Json& j, const std::string& where) {
  if (!j.is_object()) return err("invalid release record: " + where + " is not an object");
  auto url = j.find("url");
  auto sig = j.find("signature");
  if (url == j.end() || !url->is_string()) return err("invalid release record: " + where + " has no `url`");
  if (sig == j.end() || !sig->is_string()) return err("invalid release record: " + where + " has no `signature`");
  return ReleaseEntry{url->get<std::string>(), sig->get<std::string>()};
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return days[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

// YYYY-MM-DD, "T", "t" or " ", hh:mm:ss with an optional fraction, then "Z", "z" or +hh:mm / -hh:mm.
bool is_rfc3339(std::string_view s) {
  DateScanner d(s);
  unsigned year = 0, month = 0, day = 0;
  if (!(d.digits(4, 0, 9999, &year) && d.one_of("-") && d.digits(2, 1, 12, &month) && d.one_of("-") &&
        d.digits(2, 1, 31, &day) && day <= days_in_month(year, month)))
    return false;
  if (!(d.one_of("Tt ") && d.digits(2, 0, 23) && d.one_of(":") && d.digits(2, 0, 59) && d.one_of(":") &&
        d.digits(2, 0, 60)))
    return false;
  if (d.one_of(".") && !d.fraction()) return false;
  if (d.one_of("Zz")) return d.at_end();
  if (!d.peek("+-")) return false;
  d.one_of("+-");
  return d.digits(2, 0, 23) && d.one_of(":") && d.digits(2, 0, 59) && d.at_end();
}

Result<Release> parse_release(Json record) {
  if (!record.is_object()) return err("invalid release record: not a JSON object");
  Release r;

  auto ver = record.find("version");
  if (ver == record.end()) ver = record.find("name");
  if (ver == record.end() || !ver->is_string()) return err("invalid release record: no `version`");
  auto v = parse_version(ver->get_ref<const std::string&>());
  if (!v) return err("invalid release record: " + v.error());
  r.version = std::move(*v);

  if (auto n = record.find("notes"); n != record.end() && !n->is_null()) {
    if (!n->is_string()) return err("invalid release record: `notes` is not a text");
    r.notes = n->get<std::string>();
  }
  if (auto d = record.find("pub_date"); d != record.end() && !d->is_null()) {
    if (!d->is_string() || !is_rfc3339(d->get_ref<const std::string&>()))
      return err("invalid release record: `pub_date` is not an RFC 3339 date");
    r.pub_date = d->get<std::string>();
  }

  if (auto p = record.find("platforms"); p != record.end()) {
    if (!p->is_object()) return err("invalid release record: `platforms` is not an object");
    for (auto it = p->begin(); it != p->end(); ++it)
      r.platforms.emplace_back(it.key(), read_entry(it.value(), "platform \"" + it.key() + "\""));
  } else {
    auto e = read_entry(record, "the record");
    if (!e) return err("invalid release record: neither `platforms` nor `url` and `signature`");
    r.direct = std::move(*e);
  }
  r.raw = std::move(record);
  return r;
}

Result<ReleaseEntry> entry_for(const Release& release, std::string_view target) {
  if (release.direct) return *release.direct;
  for (const auto& [key, entry] : release.platforms)
    if (key == target) return entry;  // the entry, or why it is not one
  return err("the platform \"" + std::string(target) + "\" was not found in the release record's `platforms`");
}

}  // namespace shell::updater
