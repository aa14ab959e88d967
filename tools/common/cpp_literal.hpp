#pragma once
// Text as a C++ string literal for generated sources; octal escapes cannot run into the next
// character, and '?' is escaped so no trigraph can form.
#include <cstdio>
#include <string>
#include <string_view>

inline std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}
