// Handing over on Windows: the verified installer started through the Windows shell, the msiexec
// command line for a package, and the program started again for a restart. A fake installer of
// ours (fake-installer/ beside the test program) records the arguments it receives.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "../../shell/services/updater/installer.hpp"
#include "../../shell/services/updater/installer_windows.hpp"
#include "shell/services/updater.hpp"
#include "../fixtures/conversion/minimal_docx.hpp"
#include "shell/services/process.hpp"
#include "shell/win32_files.hpp"
#include "shell/win32_text.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace wintest;
using namespace shell::updater;

namespace {

const fs::path kFake = exe_folder() / "fake-installer" / "fake-installer.exe";

shell::Bytes file_bytes(const fs::path& p) {
  std::string s = read_text(p);
  return {s.begin(), s.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  for (size_t j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) out.push_back(text.substr(i, j - i));
  return out;
}

// The fake's record: its own path, then one argument a line.
std::vector<std::string> wait_for_record(const fs::path& log) {
  for (int i = 0; i < 400 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return lines_of(read_text(log));
}

// Arguments that the quoting must carry over unchanged.
const std::vector<std::string> kArgs = {"--flag", "two words", "quote\"inside", "trailing\\", "back\\\\\"slash",
                                        "", "ação 漢字"};

class WindowsHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFake)) << kFake;
    env_.set(L"PELMORA_FAKE_INSTALLER_LOG", (temp_.path() / "record").wstring());
  }
  TempDir temp_;
  EnvScope env_;
};

TEST_F(WindowsHandOver, ExecutableStartsWithUpdateAndTheArguments) {
  struct Case {
    std::string name;
    shell::Bytes download;
    std::string url;
  } cases[] = {
      {"plain", file_bytes(kFake), "https://example.test/releases/Pelmora_0.4.0_x64-setup.exe?sig=1"},
      {"zipped", pelmora::testing_docx::zip_stored({{"Pelmora-setup.exe", read_text(kFake)}}), "https://e.test/u.zip"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp_.path() / "record");
    auto started = launch_installer(std::move(c.download), c.url, temp_.path().string(), kArgs);
    ASSERT_TRUE(started.ok()) << started.error();

    auto record = wait_for_record(temp_.path() / "record");
    ASSERT_FALSE(record.empty()) << "the installer did not run";
    // It ran from a new folder of its own under the temporary folder.
    const fs::path ran = fs::path(std::u8string(record[0].begin(), record[0].end()));
    EXPECT_TRUE(fs::equivalent(ran, fs::path(std::u8string(started->begin(), started->end()))));
    EXPECT_TRUE(fs::equivalent(ran.parent_path().parent_path(), temp_.path()));
    EXPECT_EQ(ran.parent_path().filename().string().rfind("pelmora-update-", 0), 0u);
    std::vector<std::string> args(record.begin() + 1, record.end());
    std::vector<std::string> want = {"/UPDATE"};
    want.insert(want.end(), kArgs.begin(), kArgs.end());
    EXPECT_EQ(args, want);
  }
}

TEST_F(WindowsHandOver, WhatIsNotAnInstallerIsRefusedAndNothingIsLeft) {
  for (std::string bytes : {std::string("#!/bin/sh\necho"), std::string("\x7f" "ELF"), std::string()}) {
    auto started = launch_installer(shell::Bytes(bytes.begin(), bytes.end()), "https://e.test/setup.exe",
                                    temp_.path().string(), kArgs);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "the downloaded installer is neither an executable nor a Windows Installer package");
  }
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// A start that the system refuses is answered with its error, and what was written is removed.
TEST_F(WindowsHandOver, AFailedStartIsAnsweredAndItsFolderRemoved) {
  std::string not_a_program = "MZ" + std::string(200, '\x01');
  auto started = launch_installer(shell::Bytes(not_a_program.begin(), not_a_program.end()), "https://e.test/setup.exe",
                                  temp_.path().string(), kArgs);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("cannot start"), std::string::npos) << started.error();
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// The installer's folder is the user's alone and held open until the start, so it can be neither
// renamed away nor replaced between the write and the start.
TEST_F(WindowsHandOver, TheFolderIsPrivateAndCannotBeSwappedBeforeTheStart) {
  bool hook_ran = false;
  LaunchHooks hooks;
  hooks.before_start = [&](const std::string& folder_text) {
    hook_ran = true;
    const fs::path folder = fs::path(std::u8string(folder_text.begin(), folder_text.end()));
    EXPECT_TRUE(only_user_and_system(folder)) << access_of(folder);
    const std::wstring away = folder.wstring() + L".away";
    EXPECT_FALSE(MoveFileExW(folder.c_str(), away.c_str(), 0)) << "the folder was renamed away";
    if (fs::exists(away)) MoveFileExW(away.c_str(), folder.c_str(), 0);
  };
  auto started = launch_installer(file_bytes(kFake), "https://e.test/setup.exe", temp_.path().string(), kArgs, hooks);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(wait_for_record(temp_.path() / "record").empty()) << "the installer did not run";
}

// ShellExecuteExW may hand the start to shell extensions that need a single-threaded apartment:
// the fake refuses a call from a thread without one, as such an extension would fail there.
TEST_F(WindowsHandOver, TheShellIsCalledFromAnApartmentThreadedComThread) {
  std::string seen;
  LaunchHooks hooks;
  hooks.shell_execute = [&](void* info) {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    const HRESULT hr = CoGetApartmentType(&type, &qualifier);
    seen = FAILED(hr) ? "no COM" : type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "STA" : "another apartment";
    if (seen != "STA") {
      SetLastError(DWORD(CO_E_NOTINITIALIZED));
      return false;
    }
    return ShellExecuteExW(static_cast<SHELLEXECUTEINFOW*>(info)) != FALSE;
  };
  std::thread([&] {
    auto started = launch_installer(file_bytes(kFake), "https://e.test/setup.exe", temp_.path().string(), kArgs, hooks);
    EXPECT_TRUE(started.ok()) << started.error();
    // Balanced: the thread's COM is as it was before the start.
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  }).join();
  EXPECT_EQ(seen, "STA");
}

// A temporary folder deeper than the old 260-character limit: the installer is written and named
// there. The Windows shell cannot start a program at such a depth (under Wine: "Path not
// found"); that is answered, and nothing is left.
TEST_F(WindowsHandOver, ADeepTemporaryFolderHoldsTheInstaller) {
  std::wstring deep = temp_.path().wstring();
  while (deep.size() < 300) {
    deep += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(CreateDirectoryW(shell::win32::long_path(deep).c_str(), nullptr));
  }
  bool written = false;
  LaunchHooks hooks;
  hooks.before_start = [&](const std::string& folder) {
    const std::wstring file = shell::win32::long_path(shell::win32::widen(folder) + L"\\setup.exe");
    written = GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  const std::string base = shell::win32::narrow(deep);
  auto started = launch_installer(file_bytes(kFake), "https://e.test/setup.exe", base, kArgs, hooks);
  EXPECT_TRUE(written);
  if (!started.ok()) {
    EXPECT_NE(started.error().find("cannot start"), std::string::npos) << started.error();
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(shell::win32::long_path(deep + L"\\pelmora-update-*").c_str(), &found);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "the installer's folder was left";
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
}

// One process at a time holds the user's update lock (LockFileEx on a file of the data folder,
// created when missing); it is free again once its holder lets go.
TEST(WindowsInstanceLock, OneHolderAtATime) {
  TempDir temp;
  const std::string folder = (temp.path() / "data" / "app").string();
  auto first = InstanceLock::try_acquire(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  auto second = InstanceLock::try_acquire(folder);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second) << "a second holder got the lock";
  first->reset();
  auto third = InstanceLock::try_acquire(folder);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(*third);
}

TEST(WindowsInstallerCommand, PackageGoesThroughMsiexecWithTheArgumentsInAProperty) {
  const shell::Bytes package = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0};
  auto name = installer_name(package, url_file_name("https://e.test/download?file=x"));
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, "download.msi");  // named after the address, with the kind's extension

  ShellStart start = shell_start(InstallerKind::Package, L"C:\\Users\\A B\\Temp\\pelmora-update-1\\Pelmora.msi",
                                 {"--x", "a \"b\""}, L"C:\\Windows\\system32");
  EXPECT_EQ(start.file, L"C:\\Windows\\system32\\msiexec.exe");
  EXPECT_EQ(start.parameters,
            L"/i \"C:\\Users\\A B\\Temp\\pelmora-update-1\\Pelmora.msi\" /passive "
            L"PELMORA_ARGS=\"--x \"\"a \\\"\"b\\\"\"\"\"\"");
  start = shell_start(InstallerKind::Package, L"C:\\T\\p.msi", {}, L"C:\\W");
  EXPECT_EQ(start.parameters, L"/i C:\\T\\p.msi /passive PELMORA_ARGS=\"\"");
  start = shell_start(InstallerKind::Executable, L"C:\\T\\setup.exe", {}, L"C:\\W");
  EXPECT_EQ(platform_key(), "windows-x86_64");
  EXPECT_EQ(start.file, L"C:\\T\\setup.exe");
  EXPECT_EQ(start.parameters, L"/UPDATE");
}

TEST_F(WindowsHandOver, RestartStartsTheExecutableWithTheSameArguments) {
  const std::string self_text = shell::self_executable();
  const fs::path self = fs::path(std::u8string(self_text.begin(), self_text.end()));
  EXPECT_TRUE(fs::equivalent(self, exe_folder() / self.filename()));

  std::vector<std::string> argv = {"ignored-argv0"};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  ASSERT_TRUE(shell::spawn_detached(kFake.string(), argv).ok());
  auto record = wait_for_record(temp_.path() / "record");
  ASSERT_FALSE(record.empty()) << "the program did not start";
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()), kArgs);

  auto failed = shell::spawn_detached((temp_.path() / "missing.exe").string(), {"x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find(" (os error 2)"), std::string::npos) << failed.error();
}

}  // namespace
