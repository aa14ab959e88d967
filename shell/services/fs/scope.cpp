#include <filesystem>
#include <system_error>

#include "native_fs.hpp"
#include "shell/services/fs.hpp"

namespace shell {

namespace {

bool is_sep(char c) { return native_fs::is_separator(c); }

// Windows' file systems ignore the case of ASCII letters in names; elsewhere a name in other
// letters is another file, so the scope matches exactly.
#ifdef _WIN32
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
#else
char fold(char c) { return c; }
#endif

}  // namespace

void FsScope::compile(const std::string& text, const BaseDirs& dirs, std::vector<Pattern>& out) {
  std::string base;
  size_t i = 0;
  if (!text.empty() && text[0] == '$') {
    size_t j = 1;
    while (j < text.size() && !is_sep(text[j])) ++j;
    auto folder = dirs.variable(std::string_view(text).substr(1, j - 1));
    if (!folder || folder->empty()) return;  // a folder this shell does not have admits nothing
    base = normalize_path(*folder);
    if (base == "/") base.clear();  // "/" + "/*" must not become "//*"
    i = j;
  }
  std::vector<std::string> bases = {base};
  if (!base.empty()) {
    std::string real = native_fs::real_location(base);
    if (real != base) bases.push_back(real);
  }
  for (const auto& b : bases) {
    Pattern p;
    p.base = b.empty() ? "/" : b;
    if (!b.empty()) p.tokens.push_back({Token::Literal, b});
    for (size_t k = i; k < text.size();) {
      auto& t = p.tokens;
      if (text[k] == '*') {
        if (k + 1 < text.size() && text[k + 1] == '*') {
          t.push_back({Token::DoubleStar, {}});
          k += 2;
        } else {
          t.push_back({Token::Star, {}});
          ++k;
        }
      } else if (text[k] == '?') {
        t.push_back({Token::Question, {}});
        ++k;
      } else {
        if (t.empty() || t.back().kind != Token::Literal) t.push_back({Token::Literal, {}});
        t.back().text += text[k++];
      }
    }
    out.push_back(std::move(p));
  }
}

bool FsScope::match(const Tokens& p, size_t pi, std::string_view s, size_t si) {
  if (pi == p.size()) return si == s.size();
  const Token& t = p[pi];
  switch (t.kind) {
    case Token::Literal: {
      if (s.size() - si < t.text.size()) return false;
      for (size_t k = 0; k < t.text.size(); ++k) {
        const char a = t.text[k], b = s[si + k];
        if (is_sep(a) && is_sep(b)) continue;
        if (fold(a) != fold(b)) return false;
      }
      return match(p, pi + 1, s, si + t.text.size());
    }
    case Token::Question:
      return si < s.size() && !is_sep(s[si]) && match(p, pi + 1, s, si + 1);
    case Token::Star:
      for (size_t k = si;; ++k) {
        if (match(p, pi + 1, s, k)) return true;
        if (k == s.size() || is_sep(s[k])) return false;
      }
    case Token::DoubleStar:
      for (size_t k = si; k <= s.size(); ++k)
        if (match(p, pi + 1, s, k)) return true;
      return false;
  }
  return false;
}

void FsScope::configure(const ScopeLists& lists, const BaseDirs& dirs) {
  std::vector<Pattern> allow, deny;
  auto take = [&](const std::vector<Json>& values, std::vector<Pattern>& out) {
    for (const auto& v : values) {
      if (v.is_object() && v.contains("path") && v["path"].is_string()) compile(v["path"].get<std::string>(), dirs, out);
      else if (v.is_string()) compile(v.get<std::string>(), dirs, out);
    }
  };
  take(lists.allow, allow);
  take(lists.deny, deny);
  std::lock_guard lock(mutex_);
  allow_ = std::move(allow);
  deny_ = std::move(deny);
}

const FsScope::Pattern* FsScope::longest_match(const std::vector<Pattern>& list, const std::string& path) {
  const Pattern* best = nullptr;
  for (const auto& p : list)
    if ((!best || p.base.size() > best->base.size()) && match(p.tokens, 0, path, 0)) best = &p;
  return best;
}

const FsScope::Pattern* FsScope::admitting(const std::string& path) const {
  if (longest_match(deny_, path)) return nullptr;
  const Pattern* a = longest_match(allow_, path);
  const Pattern* b = longest_match(added_, path);
  if (!a || (b && b->base.size() > a->base.size())) return b;
  return a;
}

std::optional<AdmittedBase> FsScope::admitted_base(const std::string& normalized_path) const {
  const std::string real = native_fs::real_location(normalized_path);
  std::lock_guard lock(mutex_);
  const Pattern* p = admitting(normalized_path);
  if (!p) return std::nullopt;
  if (real != normalized_path && !admitting(real)) return std::nullopt;
  // The pattern matched its base at the start of the path; open the folder as the path names it.
  if (p->base == "/" || p->base.size() > normalized_path.size()) return AdmittedBase{"/", p->pinned};
  return AdmittedBase{normalized_path.substr(0, p->base.size()), p->pinned};
}

void FsScope::add(const std::string& normalized_path, bool directory) {
  // The folder a picked path is opened below, as it is now. On Windows every folder below the
  // base is held while it is used, and the base is opened as named.
  auto pinned = [](const std::string& folder) {
#ifdef _WIN32
    (void)folder;
    return std::string();
#else
    return native_fs::real_location(folder);
#endif
  };
  std::vector<std::string> forms = {normalized_path};
  const std::string real = native_fs::real_location(normalized_path);
  if (real != normalized_path) forms.push_back(real);
  std::vector<Pattern> patterns;
  for (const auto& f : forms) {
    size_t cut = f.size();
    while (cut > 0 && !is_sep(f[cut - 1])) --cut;
    const std::string parent = cut > 1 ? f.substr(0, cut - 1) : std::string(1, '/');
    patterns.push_back({parent, {{Token::Literal, f}}, pinned(parent)});
    if (directory)
      patterns.push_back({f, {{Token::Literal, f == "/" ? "" : f}, {Token::Literal, "/"}, {Token::Star, {}}}, pinned(f)});
  }
  std::lock_guard lock(mutex_);
  for (auto& p : patterns) added_.push_back(std::move(p));
}

}  // namespace shell
