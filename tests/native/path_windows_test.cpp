// The Windows path rules of the file service, and the base folders.
#include <gtest/gtest.h>
#include <windows.h>

#include "../../shell/services/fs/path_windows.hpp"
#include "shell/services/fs.hpp"
#include "shell/win32_text.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace shell::windows_paths;
using namespace wintest;

namespace {

TEST(WindowsPaths, RefusedAndAdmitted) {
  struct Case {
    const char* path;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {R"(C:\Users\Ana\AppData\Roaming\app\file.json)", nullptr},
      {"C:/Users/Ana/Downloads/planilha.xlsx", nullptr},
      {R"(c:\mixed/separators\\doubled\.\dot)", nullptr},
      {"resources/template-equipment.docx", nullptr},
      {"C:\\Users\\Ana\\a\xC3\xA7\xC3\xA3o.docx", nullptr},
      {R"(C:\dir\name.with.dots.txt)", nullptr},
      {R"(C:\dir\CONTRACT.docx)", nullptr},  // not a device: the stem is longer
      {R"(C:\dir\COM10)", nullptr},
      {R"(C:\a\..\b)", "\"..\" is not accepted"},
      {"..\\up", "\"..\" is not accepted"},
      {"a/../../b", "\"..\" is not accepted"},
      {R"(\\?\C:\Windows\system.ini)", "device paths are not accepted"},
      {R"(\\.\PhysicalDrive0)", "device paths are not accepted"},
      {"//?/C:/x", "device paths are not accepted"},
      {R"(\??\C:\x)", "device paths are not accepted"},
      {R"(\\server\share\file.txt)", "network (UNC) paths are not accepted"},
      {"//server/share", "network (UNC) paths are not accepted"},
      {R"(\Windows\win.ini)", "a path from the root of the current drive is not accepted"},
      {"C:relative.txt", "a path relative to a drive's current folder is not accepted"},
      {R"(C:\dir\file.txt:secret)", "alternate data streams are not accepted"},
      {R"(C:\dir\file.txt::$DATA)", "alternate data streams are not accepted"},
      {R"(C:\dir\CON)", "reserved device names are not accepted"},
      {R"(C:\dir\nul.txt)", "reserved device names are not accepted"},
      {R"(C:\dir\Com1.tar.gz)", "reserved device names are not accepted"},
      {R"(C:\dir\lpt9)", "reserved device names are not accepted"},
      {"C:\\dir\\COM\xC2\xB9", "reserved device names are not accepted"},
      {R"(C:\dir\AUX .txt)", "reserved device names are not accepted"},
      {R"(C:\dir\conin$)", "reserved device names are not accepted"},
      {R"(C:\dir\file.)", "a name ending in a dot or a blank is not accepted"},
      {R"(C:\dir\file )", "a name ending in a dot or a blank is not accepted"},
      {R"(C:\dir. \file)", "a name ending in a dot or a blank is not accepted"},
      {R"(C:\dir\a*b)", "it contains the character *"},
      {R"(C:\dir\a?b)", "it contains the character ?"},
      {"C:\\dir\\a\x01", "it contains a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = refusal(c.path);
    if (!c.refusal) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::string("invalid path: ") + c.refusal);
    }
  }
}

TEST(WindowsPaths, NormalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"c:/Users//Ana/./Downloads/", R"(C:\Users\Ana\Downloads)"},
      {R"(C:\)", R"(C:\)"},
      {"C:/", R"(C:\)"},
      {R"(D:\a\b.txt)", R"(D:\a\b.txt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_form(c.in), c.out) << c.in;
  EXPECT_TRUE(is_absolute("C:\\x"));
  EXPECT_TRUE(is_absolute("c:/x"));
  EXPECT_FALSE(is_absolute("x\\y"));
  EXPECT_FALSE(is_absolute("C:x"));
}

TEST(WindowsPaths, FinalLocationResolvesShortNamesAndLinks) {
  TempDir temp("paths");
  const std::string base = final_location(temp.path().string());
  const fs::path inside = temp.path() / "inside";
  const fs::path outside = temp.path() / "outside-target-folder";
  fs::create_directories(inside);
  fs::create_directories(outside);
  write_text(outside / "secret.txt", "s");
  write_text(inside / "a very long file name.txt", "x");

  // A short name is read as the long one it stands for.
  wchar_t shorter[MAX_PATH];
  DWORD n = GetShortPathNameW((inside / "a very long file name.txt").c_str(), shorter, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(final_location(shell::win32::narrow(std::wstring(shorter, n))), base + "\\inside\\a very long file name.txt");

  // A missing tail is kept as written after the resolved part.
  EXPECT_EQ(final_location(temp.path().string() + "/inside/new/file.txt"), base + "\\inside\\new\\file.txt");

  // A link inside that leads outside is followed, so the scope sees where it really goes.
  const fs::path link = inside / "link";
  // Wine 8 answers CreateSymbolicLinkW with success and makes nothing.
  if (!CreateSymbolicLinkW(link.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system makes no symbolic links";
  EXPECT_EQ(final_location((link / "secret.txt").string()), base + "\\outside-target-folder\\secret.txt");
}

TEST(WindowsBaseDirs, KnownFoldersAndTheExecutableFolder) {
  shell::BaseDirs d = shell::resolve_base_dirs("com.example.app");
  for (const std::string* f : {&d.app_config, &d.app_data, &d.app_local_data, &d.app_cache, &d.app_log, &d.resource,
                               &d.download}) {
    EXPECT_TRUE(is_absolute(*f)) << *f;
    EXPECT_EQ(normal_form(*f), *f);
  }
  EXPECT_EQ(d.app_config, d.app_data);
  EXPECT_EQ(d.app_data.substr(d.app_data.size() - 16), "\\com.example.app");
  EXPECT_EQ(d.app_local_data, d.app_cache);
  EXPECT_EQ(d.app_log, d.app_local_data + "\\logs");
  EXPECT_NE(d.app_data, d.app_local_data);
  EXPECT_EQ(fs::path(d.resource), exe_folder());
  EXPECT_EQ(d.download.substr(d.download.rfind('\\') + 1), "Downloads");
  // An identifier that is not a plain folder name gives no application folders.
  shell::BaseDirs bad = shell::resolve_base_dirs("..\\x");
  EXPECT_TRUE(bad.app_data.empty());
  EXPECT_FALSE(bad.resource.empty());
}

}  // namespace
