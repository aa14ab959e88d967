#pragma once
// File-system helpers for the Windows build (implemented only there): the long form of a path,
// and folders that only the current user may open.
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::win32 {

// The form of an absolute drive path ("C:\..." or "C:/...") that Win32 file calls accept at any
// length: "\\?\" + the path with "\" between components, empty and "." components dropped and
// ".." applied (the prefix turns the system's own normalization off), so "C:\a\..\b" becomes
// "\\?\C:\b". A path already in that form, and every other path (UNC, device, relative), is
// returned unchanged.
std::wstring long_path(std::wstring_view path);

// Whether an entry with these attributes and reparse tag (WIN32_FIND_DATAW's dwReserved0,
// FILE_ATTRIBUTE_TAG_INFO's ReparseTag) is a link, to be refused or removed as a link.
bool is_link(unsigned long attributes, unsigned long reparse_tag);

// The attributes and reparse tag of an open handle, and whether that makes it a link.
struct EntryKind {
  unsigned long attributes = 0;
  unsigned long reparse_tag = 0;
  bool link = false;
  bool directory = false;
};
// 0 on success, else the system's error code.
unsigned long kind_of(void* handle, EntryKind& kind);

// Creates one folder whose access list grants only the current user and SYSTEM, inherited by
// everything made in it, and whose owner is the current user. 0 on success, else the system's
// error code (ERROR_ALREADY_EXISTS when the name is taken).
unsigned long create_private_folder(const std::wstring& path);

// Gives the folder behind the handle (opened with WRITE_DAC) the access list of
// create_private_folder, inherited by what is made in it from then on. 0 or the system's error code.
unsigned long make_private(void* handle);

// Creates the folder of a drive path and the missing folders on the way, each in the long form;
// folders already there are no failure. 0 or the system's error code.
unsigned long create_folders(const std::wstring& path);

// Whether the object behind the handle is owned by the current user: the token's user, or the
// token's owner for new objects (the Administrators group in an elevated process).
Result<bool> owned_by_current_user(void* handle);

}  // namespace shell::win32
