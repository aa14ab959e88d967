#pragma once
// Windows path rules of the file service (path_windows.cpp). Paths are UTF-8; "\" and "/" both
// separate components.
#include <optional>
#include <string>
#include <string_view>

namespace shell::windows_paths {

// Why the path is refused, or nothing when it may be used: device paths ("\\?\", "\\.\"), UNC
// paths, paths relative to a drive's current folder ("C:x") or to the current drive's root
// ("\x"), "..", alternate data streams ("name:stream"), reserved device names with any
// extension ("CON", "nul.txt", "COM1"), names ending in a dot or a blank, and characters that
// Windows names cannot hold.
std::optional<std::string> refusal(std::string_view path);

// "C:\..." or "C:/...".
bool is_absolute(std::string_view path);

// An absolute path that refusal() admits, written the one way the scope compares: upper-case
// drive letter, "\" between components, "." and repeated separators dropped.
std::string normal_form(std::string_view absolute_path);

// Where an absolute path really leads, in normal form: links, junctions and short (8.3) names
// resolved for the part of it that exists, the rest appended as written.
std::string final_location(std::string_view absolute_path);

}  // namespace shell::windows_paths
