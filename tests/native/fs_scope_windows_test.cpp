// The file service's scope with Windows paths: the path table, case-insensitive matching, both
// separators, picked files.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "../../shell/services/fs/path_windows.hpp"
#include "shell/services/fs.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace wintest;

namespace {

shell::ScopeLists scope_of(std::initializer_list<const char*> patterns) {
  shell::ScopeLists s;
  for (const char* p : patterns) s.allow.push_back(shell::Json{{"path", p}});
  return s;
}

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  return s;
}

TEST(WindowsScope, PathTable) {
  TempDir temp("scope");
  for (const char* d : {"Roaming\\app", "Resources\\resources", "Downloads\\deep\\er", "Elsewhere"})
    fs::create_directories(temp.path() / d);
  // The folders as the system reports them: long names, normal form.
  const std::string root = shell::windows_paths::final_location(temp.path().string());
  shell::BaseDirs dirs;
  dirs.app_data = root + "\\Roaming\\app";
  dirs.resource = root + "\\Resources";
  dirs.download = root + "\\Downloads";
  shell::FsService fs_service(dirs, scope_of({"$APPDATA", "$APPDATA/*", "$RESOURCE", "$RESOURCE/*", "$RESOURCE/**",
                                              "$DOWNLOAD", "$DOWNLOAD/**"}));
  const std::string app = dirs.app_data;
  const std::string forbidden = "forbidden path: ";

  struct Case {
    std::string path;
    std::optional<int> base;
    std::string want;  // the resolved path, or the refusal
  } cases[] = {
      {app + "\\settings.json", {}, app + "\\settings.json"},
      {root + "/Roaming/app/settings.json", {}, app + "\\settings.json"},
      {upper_ascii(app) + "\\SETTINGS.JSON", {}, upper_ascii(app) + "\\SETTINGS.JSON"},
      {app, {}, app},
      {"resources/template-vehicle.docx", 11, dirs.resource + "\\resources\\template-vehicle.docx"},
      {"template.docx", 11, dirs.resource + "\\template.docx"},
      {root + "\\Downloads\\deep\\er\\planilha.xlsx", {}, dirs.download + "\\deep\\er\\planilha.xlsx"},
      {"settings.json", 14, app + "\\settings.json"},
      {app + "\\sub\\deeper.json", {}, forbidden + app + "\\sub\\deeper.json"},
      {root + "\\Elsewhere\\x.txt", {}, forbidden + root + "\\Elsewhere\\x.txt"},
      {root + "\\Roaming\\appx\\x.txt", {}, forbidden + root + "\\Roaming\\appx\\x.txt"},
      {"relative.txt", {}, forbidden + "relative.txt"},
      {app + "\\..\\..\\Elsewhere\\x.txt", {}, "invalid path: \"..\" is not accepted"},
      {"..\\Elsewhere\\x.txt", 11, "invalid path: \"..\" is not accepted"},
      {"\\\\?\\" + app + "\\settings.json", {}, "invalid path: device paths are not accepted"},
      {"\\\\.\\" + app + "\\settings.json", {}, "invalid path: device paths are not accepted"},
      {"\\\\server\\share\\settings.json", {}, "invalid path: network (UNC) paths are not accepted"},
      {app + "\\settings.json:hidden", {}, "invalid path: alternate data streams are not accepted"},
      {app + "\\CON", {}, "invalid path: reserved device names are not accepted"},
      {"nul.json", 14, "invalid path: reserved device names are not accepted"},
      {app + "\\settings.json.", {}, "invalid path: a name ending in a dot or a blank is not accepted"},
      {app + "\\settings.json ", {}, "invalid path: a name ending in a dot or a blank is not accepted"},
      {"\\Users\\x", 14, "invalid path: a path from the root of the current drive is not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fs_service.resolve_checked(c.path, c.base);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want);
  }

  // A file picked in the dialog is admitted for the rest of the run; its neighbours are not.
  const std::string picked = root + "\\Elsewhere\\picked.xlsx";
  fs_service.allow_picked(picked, false);
  auto r = fs_service.resolve_checked(root + "/elsewhere/PICKED.xlsx", {});
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs_service.resolve_checked(root + "\\Elsewhere\\other.xlsx", {}).ok());
  // A picked path that Windows would read as a device is not admitted.
  fs_service.allow_picked(root + "\\Elsewhere\\nul", false);
  EXPECT_FALSE(fs_service.resolve_checked(root + "\\Elsewhere\\nul", {}).ok());
}

}  // namespace
