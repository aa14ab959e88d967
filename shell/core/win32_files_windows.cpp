#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <vector>

#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "shell/win32_text.hpp"

namespace shell::win32 {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_absolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         is_separator(p[2]);
}

// One of the token's SIDs (TokenUser or TokenOwner), copied out of the token.
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS which) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token = own(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), which, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> info(size);
  if (!GetTokenInformation(token.get(), which, info.data(), size, &size)) return {};
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  if (!IsValidSid(sid)) return {};
  std::vector<BYTE> out(GetLengthSid(sid));
  if (!CopySid(DWORD(out.size()), out.data(), sid)) return {};
  return out;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

std::wstring long_path(std::wstring_view path) {
  if (!is_drive_absolute(path)) return std::wstring(path);
  std::vector<std::wstring_view> parts;
  size_t i = 3;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::wstring_view part = path.substr(i, end - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::wstring out = L"\\\\?\\";
  out += path[0];
  out += L":\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += L'\\';
    out += parts[k];
  }
  return out;
}

// Symbolic links, junctions and mount points carry the name-surrogate bit; cloud placeholders
// (OneDrive), deduplicated and other reparse points are the files they hold.
bool is_link(unsigned long attributes, unsigned long reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag);
}

unsigned long kind_of(void* handle, EntryKind& kind) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return GetLastError();
  kind.attributes = info.FileAttributes;
  kind.reparse_tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
  kind.link = is_link(kind.attributes, kind.reparse_tag);
  kind.directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return ERROR_SUCCESS;
}

namespace {

// Full access for the user and SYSTEM, inherited by everything below; nothing else.
struct PrivateAcl {
  std::vector<BYTE> user;
  BYTE system[SECURITY_MAX_SID_SIZE];
  std::unique_ptr<ACL, LocalFreer> acl;

  unsigned long make() {
    user = token_sid(TokenUser);
    if (user.empty()) return GetLastError() ? GetLastError() : ERROR_INVALID_SID;
    DWORD system_size = sizeof system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return GetLastError();
    EXPLICIT_ACCESSW grants[2]{};
    PSID sids[2] = {user.data(), system};
    for (int k = 0; k < 2; ++k) {
      grants[k].grfAccessPermissions = FILE_ALL_ACCESS;
      grants[k].grfAccessMode = SET_ACCESS;
      grants[k].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
      grants[k].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      grants[k].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      grants[k].Trustee.ptstrName = static_cast<LPWSTR>(sids[k]);
    }
    PACL raw_acl = nullptr;
    if (DWORD code = SetEntriesInAclW(2, grants, nullptr, &raw_acl); code != ERROR_SUCCESS) return code;
    acl.reset(raw_acl);
    return ERROR_SUCCESS;
  }
};

}  // namespace

unsigned long create_private_folder(const std::wstring& path) {
  PrivateAcl p;
  if (DWORD code = p.make()) return code;
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!SetSecurityDescriptorDacl(&sd, TRUE, p.acl.get(), FALSE)) return GetLastError();
  // Nothing inherited from the parent folder: only the two entries above apply.
  if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return GetLastError();
  if (!SetSecurityDescriptorOwner(&sd, p.user.data(), FALSE)) return GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (CreateDirectoryW(path.c_str(), &sa)) return ERROR_SUCCESS;
  const DWORD code = GetLastError();
  // Setting another owner than the token's default one needs a privilege some tokens lack; the
  // access list is what keeps others out, so the folder is made without naming an owner.
  if (code != ERROR_INVALID_OWNER) return code;
  if (!SetSecurityDescriptorOwner(&sd, nullptr, FALSE)) return GetLastError();
  return CreateDirectoryW(path.c_str(), &sa) ? ERROR_SUCCESS : GetLastError();
}

unsigned long make_private(void* handle) {
  PrivateAcl p;
  if (DWORD code = p.make()) return code;
  return SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, p.acl.get(), nullptr);
}

unsigned long create_folders(const std::wstring& path) {
  if (!is_drive_absolute(path)) return ERROR_BAD_PATHNAME;
  for (size_t cut = path.find_first_of(L"\\/", 3);; cut = path.find_first_of(L"\\/", cut + 1)) {
    const std::wstring part = long_path(path.substr(0, cut));
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      const DWORD a = GetFileAttributesW(part.c_str());
      if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return code;
    }
    if (cut == std::wstring::npos) return ERROR_SUCCESS;
  }
}

Result<bool> owned_by_current_user(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (DWORD code = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &raw);
      code != ERROR_SUCCESS)
    return err("cannot read the owner: " + error_text(code));
  std::unique_ptr<void, LocalFreer> sd(raw);
  if (!owner || !IsValidSid(owner)) return false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    const std::vector<BYTE> mine = token_sid(which);
    if (!mine.empty() && EqualSid(owner, const_cast<BYTE*>(mine.data()))) return true;
  }
  return false;
}

}  // namespace shell::win32
