#include "path_windows.hpp"

#include <windows.h>

#include <vector>

#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::windows_paths {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool is_drive(std::string_view p) { return p.size() >= 2 && ((upper(p[0]) >= 'A' && upper(p[0]) <= 'Z') && p[1] == ':'); }

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// "CON", "nul.txt", "Com1.tar.gz", "LPT¹": the name before its first dot, blanks at its end
// ignored, is a device.
bool reserved_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = upper(c);
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (stem == r) return true;
  if (stem.size() >= 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three (UTF-8).
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

std::string refused(std::string_view why) { return "invalid path: " + std::string(why); }

}  // namespace

bool is_absolute(std::string_view p) { return is_drive(p) && p.size() >= 3 && is_sep(p[2]); }

std::optional<std::string> refusal(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.size() >= 3 && (p[2] == '?' || p[2] == '.')) return refused("device paths are not accepted");
    return refused("network (UNC) paths are not accepted");
  }
  if (p.size() >= 4 && is_sep(p[0]) && p[1] == '?' && p[2] == '?' && is_sep(p[3]))
    return refused("device paths are not accepted");
  if (!p.empty() && is_sep(p[0])) return refused("a path from the root of the current drive is not accepted");
  std::string_view rest = p;
  if (is_drive(p)) {
    if (p.size() > 2 && !is_sep(p[2])) return refused("a path relative to a drive's current folder is not accepted");
    rest = p.substr(2);
  }
  for (unsigned char c : rest) {
    if (c < 0x20) return refused("it contains a control character");
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return refused(std::string("it contains the character ") + char(c));
  }
  for (auto part : components(rest)) {
    if (part == ".") continue;
    if (part == "..") return refused("\"..\" is not accepted");
    if (part.find(':') != std::string_view::npos) return refused("alternate data streams are not accepted");
    if (part.back() == '.' || part.back() == ' ') return refused("a name ending in a dot or a blank is not accepted");
    if (reserved_name(part)) return refused("reserved device names are not accepted");
  }
  return std::nullopt;
}

std::string normal_form(std::string_view p) {
  std::string out;
  std::string_view rest = p;
  if (is_drive(p)) {
    out = {upper(p[0]), ':'};
    rest = p.substr(2);
  }
  for (auto part : components(rest)) {
    if (part == ".") continue;
    out += '\\';
    out += part;
  }
  if (out.size() == 2) out += '\\';  // the drive's root
  return out;
}

std::string final_location(std::string_view absolute_path) {
  std::wstring path = win32::widen(normal_form(absolute_path));
  // The longest existing prefix, opened following links; what does not exist yet is appended.
  std::wstring missing;
  for (;;) {
    win32::UniqueHandle h = win32::own(CreateFileW(win32::long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
      std::wstring final(MAX_PATH, L'\0');
      DWORD n = GetFinalPathNameByHandleW(h.get(), final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
      if (n >= final.size()) {
        final.resize(n + 1);
        n = GetFinalPathNameByHandleW(h.get(), final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
      }
      if (n == 0 || n >= final.size()) break;
      final.resize(n);
      if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + win32::narrow(final.substr(8)) + win32::narrow(missing);
      if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
      return normal_form(win32::narrow(final + missing));
    }
    const auto cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut <= 2) break;
    missing = path.substr(cut) + missing;
    path.resize(cut);
  }
  return normal_form(absolute_path);
}

}  // namespace shell::windows_paths
