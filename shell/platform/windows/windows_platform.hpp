#pragma once
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/platform.hpp"

namespace shell::windows_backend {

// The Windows platform services: the open and save dialogs (IFileOpenDialog, IFileSaveDialog),
// the message box (TaskDialogIndirect, else MessageBoxW), and the secret store: one file per
// key, its content protected with DPAPI for the signed-in user and this program, in
// `secrets_folder` (by default the user's local application-data folder + identifier +
// "protected"). There is no clear-text fallback: when DPAPI fails, the operation fails.
// `owner` names the window that owns the dialogs (the window "main").
std::unique_ptr<Platform> make_platform(std::string app_identifier, std::function<HWND()> owner);
std::unique_ptr<Platform> make_platform(std::string app_identifier, std::filesystem::path secrets_folder,
                                        std::function<HWND()> owner = {});

// The filter of the open dialog for one set of extensions: "*.xlsx;*.xls"; "*" admits all.
std::wstring filter_spec(const DialogFilter& filter);

}  // namespace shell::windows_backend
