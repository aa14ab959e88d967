// The Windows secret store: DPAPI-protected files, one per key.
#include <gtest/gtest.h>
#include <windows.h>

#include "../../shell/platform/windows/windows_platform.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace wintest;
using shell::windows_backend::make_platform;

namespace {

const std::string kApp = "com.example.tokentest";
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2VuLXZhbHVl.sig-Zq8";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}
std::string utf16_bytes(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// Run by SurvivesARestart in a second process of this program: loads what the first saved.
TEST(WindowsTokenStore, SecondInstance) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELMORA_TOKEN_FOLDER", folder, MAX_PATH);
  if (!n) GTEST_SKIP() << "only as the second process";
  auto loaded = make_platform(kApp, std::wstring(folder, n))->secret_load("authToken");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, kToken);
}

TEST(WindowsTokenStore, SaveLoadClearAndNoClearTextStored) {
  TempDir dir("token");
  const fs::path folder = dir.path() / "app" / "protected";
  auto store = make_platform(kApp, folder);

  auto empty = store->secret_load("authToken");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(store->secret_save("authToken", "an older token").ok());
  auto saved = store->secret_save("authToken", kToken);
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto loaded = store->secret_load("authToken");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->value_or(""), kToken);

  // Everything written holds the token in neither UTF-8 nor UTF-16, nor the older one.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string stored = read_text(e.path());
    EXPECT_FALSE(contains(stored, kToken)) << e.path();
    EXPECT_FALSE(contains(stored, utf16_bytes(kToken))) << e.path();
    EXPECT_FALSE(contains(stored, "an older token")) << e.path();
  }
  EXPECT_EQ(files, 1);

  ASSERT_TRUE(store->secret_clear("authToken").ok());
  loaded = store->secret_load("authToken");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store->secret_clear("authToken").ok()) << "clearing twice is no failure";
  EXPECT_TRUE(fs::is_empty(folder));
}

// DPAPI cannot open a token sealed for another key: here another program's, on a user's machine
// one sealed before an administrator reset the password, or on another machine.
TEST(WindowsTokenStore, ATokenThatCannotBeDecryptedIsRemovedAndCountsAsNone) {
  TempDir dir("token");
  const fs::path folder = dir.path() / "protected";
  ASSERT_TRUE(make_platform("com.example.other", folder)->secret_save("authToken", kToken).ok());
  ASSERT_TRUE(fs::exists(folder / "authToken.dat"));
  auto store = make_platform(kApp, folder);
  auto loaded = store->secret_load("authToken");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(folder / "authToken.dat"));

  // Bytes that are no sealed data at all, the same.
  write_text(folder / "authToken.dat", "not sealed");
  loaded = store->secret_load("authToken");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(folder / "authToken.dat"));

  // And a new sign-in stores its token again.
  ASSERT_TRUE(store->secret_save("authToken", kToken).ok());
  EXPECT_EQ(store->secret_load("authToken")->value_or(""), kToken);
}

TEST(WindowsTokenStore, SurvivesARestart) {
  TempDir dir("token");
  ASSERT_TRUE(make_platform(kApp, dir.path())->secret_save("authToken", kToken).ok());

  EnvScope env;
  env.set(L"PELMORA_TOKEN_FOLDER", dir.path().wstring());
  EXPECT_EQ(run_test_in_new_process(L"WindowsTokenStore.SecondInstance"), 0u)
      << "the second process did not load the token";
}

TEST(WindowsTokenStore, KeysThatAreNotPlainNamesAreRefused) {
  TempDir dir("token");
  auto store = make_platform(kApp, dir.path() / "protected");
  for (const char* key : {"", "..\\escape", "a/b", "C:x", ".hidden"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store->secret_save(key, "v").ok());
    EXPECT_FALSE(store->secret_load(key).ok());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
