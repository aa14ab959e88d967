#include "shell/json_io.hpp"

namespace shell {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string nesting_detail(std::size_t limit) { return "nested more than " + std::to_string(limit) + " levels deep"; }

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_exceeds(text, max_depth)) return err(nesting_detail(max_depth));
  // The generic reader ends the text at a NUL byte; JSON has none outside its escapes.
  if (text.find('\0') != std::string_view::npos) return err("not valid JSON");
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return err("not valid JSON");
  return v;
}

}  // namespace shell
