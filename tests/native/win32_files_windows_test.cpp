// The long form of paths and folders that only the current user may open.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include "shell/win32_files.hpp"
#include "shell/win32_process.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace shell::win32;
using wintest::exe_folder;

namespace {

TEST(LongPath, DrivePathsTakeTheLongFormOthersStayAsTheyAre) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {LR"(C:\Users\Ana\file.docx)", LR"(\\?\C:\Users\Ana\file.docx)"},
      {L"c:/Users/Ana/a b/", LR"(\\?\c:\Users\Ana\a b)"},
      {LR"(C:\a\\b\.\c\..\d)", LR"(\\?\C:\a\b\d)"},
      {LR"(C:\..\..\x)", LR"(\\?\C:\x)"},
      {LR"(C:\)", LR"(\\?\C:\)"},
      {LR"(\\?\C:\already)", LR"(\\?\C:\already)"},
      {LR"(\\server\share\file)", LR"(\\server\share\file)"},
      {LR"(\\.\pipe\x)", LR"(\\.\pipe\x)"},
      {L"relative\\x", L"relative\\x"},
      {L"C:relative", L"C:relative"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(long_path(c.in), c.out) << std::wstring(c.in).size();
}

TEST(LongPath, FilesDeeperThanTheOldLimitCanBeMadeAndRead) {
  TempDir temp;
  std::wstring path = temp.path().wstring();
  while (path.size() < 400) path += L"\\" + std::wstring(40, L'd');
  std::wstring made = long_path(temp.path().wstring());
  for (size_t at = temp.path().wstring().size(); at < path.size();) {
    const size_t next = path.find(L'\\', at + 1);
    made = long_path(path.substr(0, next));
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr)) << GetLastError();
    at = next == std::wstring::npos ? path.size() : next;
  }
  const std::wstring file = long_path(path + L"\\x.txt");
  UniqueHandle h = own(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_TRUE(h) << GetLastError();
}

// Without the opt-in Windows refuses paths past 260 characters in spite of the long form in some
// calls; the program's manifest makes it.
TEST(LongPath, TheProgramsManifestOptsIn) {
  const fs::path exe = exe_folder().parent_path() / "pelmora-forms.exe";
  HMODULE program = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << exe;
  HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(program, found)));
  const std::string manifest(text, SizeofResource(program, found));
  FreeLibrary(program);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                          "</longPathAware>"),
            std::string::npos)
      << manifest;
}

TEST(ReparsePoints, OnlyNameSurrogatesAreLinks) {
  constexpr DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    const char* what;
    DWORD attributes, tag;
    bool link;
  } cases[] = {
      {"symbolic link", reparse, 0xA000000C, true},
      {"junction or mount point", reparse | FILE_ATTRIBUTE_DIRECTORY, 0xA0000003, true},
      {"WSL symbolic link", reparse, 0xA000001D, true},
      {"container link", reparse, 0xA0000027, true},
      // OneDrive and other cloud files: the placeholders of the IO_REPARSE_TAG_CLOUD family.
      {"cloud placeholder", reparse | FILE_ATTRIBUTE_ARCHIVE, 0x9000001A, false},
      {"cloud placeholder 1", reparse, 0x9000101A, false},
      {"cloud folder F", reparse | FILE_ATTRIBUTE_DIRECTORY, 0x9000F01A, false},
      {"OneDrive", reparse, 0x80000021, false},
      {"deduplicated file", reparse, 0x80000013, false},
      {"single-instance store", reparse, 0x80000007, false},
      {"WIM image", reparse, 0x80000008, false},
      {"hierarchical storage", reparse, 0xC0000004, false},
      {"app execution alias", reparse, 0x8000001B, false},
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, false},
      {"plain folder", FILE_ATTRIBUTE_DIRECTORY, 0, false},
      {"tag without the attribute", FILE_ATTRIBUTE_NORMAL, 0xA000000C, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link(c.attributes, c.tag), c.link) << c.what;
}

TEST(ReparsePoints, KindOfAnOpenFileAndFolder) {
  TempDir temp;
  const std::wstring file = (temp.path() / L"f.txt").wstring();
  UniqueHandle f = own(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(f);
  UniqueHandle d = own(CreateFileW(temp.path().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(d);
  EntryKind fk, dk;
  ASSERT_EQ(kind_of(f.get(), fk), 0u);
  ASSERT_EQ(kind_of(d.get(), dk), 0u);
  EXPECT_FALSE(fk.link || fk.directory);
  EXPECT_TRUE(dk.directory);
  EXPECT_FALSE(dk.link);
}

TEST(PrivateFolder, GrantsOnlyTheUserAndSystemAndIsOwnedByTheUser) {
  TempDir temp;
  const std::wstring folder = (temp.path() / L"private").wstring();
  ASSERT_EQ(create_private_folder(folder), 0u);
  EXPECT_EQ(create_private_folder(folder), unsigned(ERROR_ALREADY_EXISTS));

  UniqueHandle dir = own(CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(dir);
  auto owned = owned_by_current_user(dir.get());
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_TRUE(*owned);

  EXPECT_TRUE(wintest::only_user_and_system(folder)) << wintest::access_of(folder);
}

}  // namespace
