#pragma once
// How the Windows build starts a verified installer (installer_windows.cpp; tests).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::updater {

enum class InstallerKind { Executable, Package };

// An executable ("MZ") or a Windows Installer package (a compound file), from the bytes.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> data);

// The public property in which a package receives the program's arguments, as one command line.
inline constexpr std::wstring_view kArgumentsProperty = L"PELMORA_ARGS";

// What the Windows shell is asked to start: an executable with "/UPDATE" and the arguments;
// a package through msiexec (from `system_folder`) with "/i", "/passive" and the property.
struct ShellStart {
  std::wstring file;
  std::wstring parameters;
};
ShellStart shell_start(InstallerKind kind, const std::wstring& installer_path, const std::vector<std::string>& args,
                       const std::wstring& system_folder);

}  // namespace shell::updater
