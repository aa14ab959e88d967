// The protected token storage: who may use it, what it keeps, and a round trip through a real
// Secret Service (gnome-keyring under a private D-Bus session) that leaves no clear-text copy.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "../../shell/platform/linux/linux_platform.hpp"
#include "fs_support.hpp"
#include "shell/services/token.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;

struct Store {
  svc_test::FakeHost host;
  shell::TokenService service;
  explicit Store(shell::Platform& platform, shell::TokenService::ThreadStarter start = nullptr)
      : service(start ? shell::TokenService(std::move(start)) : shell::TokenService()) {
    host.platform_ = &platform;
    EXPECT_TRUE(service.init(host, nullptr).ok());
  }
  shell::Reply call(const std::string& op, Json args, std::string window = "main", bool local = true) {
    auto out = std::make_shared<svc_test::Awaited>();
    service.call(op, svc_test::make_call("shell:token|" + op, std::move(args), out, window, local));
    return out->wait();
  }
};

TEST(TokenStore, RefusesOtherWindowsOriginsKeysAndOperations) {
  svc_test::ScriptedPlatform platform;
  Store store(platform);
  struct Case {
    std::string op;
    Json args;
    std::string window;
    bool local;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"load", {{"key", "authToken"}}, "other", true, "Command shell:token|load not allowed by ACL"},
      {"save", {{"key", "authToken"}, {"value", "t"}}, "main", false, "Command shell:token|save not allowed by ACL"},
      {"clear", {{"key", "authToken"}}, "popup", false, "Command shell:token|clear not allowed by ACL"},
      {"load", {{"key", "selectedOrganization"}}, "main", true, "the token storage keeps only the key \"authToken\""},
      {"save", {{"key", "authtoken"}, {"value", "t"}}, "main", true, "the token storage keeps only the key \"authToken\""},
      {"save", {{"key", "authToken"}}, "main", true,
       "invalid args `value` for command `shell:token|save`: command shell:token|save missing required key value"},
      {"save", {{"key", "authToken"}, {"value", std::string("a\0b", 3)}}, "main", true, "the token cannot hold a NUL character"},
      {"dump", {{"key", "authToken"}}, "main", true, "token operation dump is not available"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(svc_test::error_text(store.call(c.op, c.args, c.window, c.local)), c.error) << c.op << " " << c.args.dump();
  EXPECT_TRUE(platform.log.empty());
}

TEST(TokenStore, SavesLoadsAndClearsInOrderOffTheCallingThread) {
  svc_test::ScriptedPlatform platform;
  Store store(platform);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "bearer-1"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "bearer-2"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), "bearer-2");

  // Calls queued back to back still run in the order they arrived.
  auto a = std::make_shared<svc_test::Awaited>(), b = std::make_shared<svc_test::Awaited>();
  store.service.call("clear", svc_test::make_call("shell:token|clear", Json{{"key", "authToken"}}, a));
  store.service.call("load", svc_test::make_call("shell:token|load", Json{{"key", "authToken"}}, b));
  EXPECT_EQ(svc_test::json_of(a->wait()), nullptr);
  EXPECT_EQ(svc_test::json_of(b->wait()), nullptr);
  EXPECT_EQ(platform.log, (std::vector<std::string>{"load authToken", "save authToken", "save authToken",
                                                    "load authToken", "clear authToken", "load authToken"}));
  for (auto id : platform.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(TokenStore, EveryCallIsAnsweredWhenTheWorkerCannotStart) {
  svc_test::ScriptedPlatform platform;
  int starts = 0;
  Store store(platform, [&starts](std::function<void()> work) {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(work)).detach();
  });
  const std::string failed = svc_test::error_text(store.call("save", {{"key", "authToken"}, {"value", "t"}}));
  EXPECT_EQ(failed.rfind("the token storage could not start its worker: ", 0), 0u) << failed;
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "t2"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), "t2");
  EXPECT_EQ(svc_test::json_of(store.call("clear", {{"key", "authToken"}})), nullptr);
  EXPECT_EQ(platform.log, (std::vector<std::string>{"load authToken", "save authToken", "load authToken",
                                                    "clear authToken"}));
}

TEST(TokenStore, ATokenTheStoreCannotKeepServesTheRunOnly) {
  svc_test::ScriptedPlatform platform;
  Store store(platform);
  platform.failure = "protected storage unavailable: could not store the secret: no service";
  // Nothing stored and the store out of reach: the page learns why and signs in anyway.
  EXPECT_EQ(svc_test::error_text(store.call("load", {{"key", "authToken"}})), *platform.failure);
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "bearer-1"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), "bearer-1");
  EXPECT_TRUE(platform.secrets.empty());
  // Clearing drops the token held for the run; the store's failure is still reported.
  EXPECT_EQ(svc_test::error_text(store.call("clear", {{"key", "authToken"}})), *platform.failure);
  EXPECT_EQ(svc_test::error_text(store.call("load", {{"key", "authToken"}})), *platform.failure);
  // Once the store keeps a token again, it is the one loaded.
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "bearer-2"}})), nullptr);
  platform.failure.reset();
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "bearer-3"}})), nullptr);
  platform.failure = "locked";
  EXPECT_EQ(svc_test::error_text(store.call("load", {{"key", "authToken"}})), "locked");
  platform.failure.reset();
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), "bearer-3");
}

// Runs this test program again with one disabled test, in the given environment.
int run_inside(const std::string& env_and_wrapper, const std::string& test, std::string& output) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string log = fs::temp_directory_path() / ("token_inside_" + std::to_string(::getpid()) + ".log");
  const std::string cmd = env_and_wrapper + " '" + self + "' --gtest_also_run_disabled_tests --gtest_filter=" + test +
                          " >'" + log + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::stringstream ss;
  ss << std::ifstream(log).rdbuf();
  output = ss.str();
  fs::remove(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string env_for(const svc_test::TempDir& home) {
  const std::string h = home.str();
  fs::create_directories(home.path / "run");
  ::chmod((home.path / "run").c_str(), 0700);
  return "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + h + "' XDG_DATA_HOME='" + h + "/share' XDG_CONFIG_HOME='" + h +
         "/config' XDG_CACHE_HOME='" + h + "/cache' XDG_RUNTIME_DIR='" + h + "/run'";
}

// True when some file below `dir` holds `needle` as it stands.
bool found_below(const fs::path& dir, const std::string& needle) {
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(TokenSecretService, RoundTripsThroughGnomeKeyringWithoutAClearTextCopy) {
  if (!on_path("gnome-keyring-daemon") || !on_path("dbus-run-session"))
    GTEST_SKIP() << "gnome-keyring-daemon or dbus-run-session is not installed (Debian packages gnome-keyring, dbus): "
                    "the Secret Service round trip was not run";
  svc_test::TempDir home("token_keyring");
  std::mt19937_64 rng(std::random_device{}());
  const std::string token = "tok-" + std::to_string(rng()) + "-" + std::to_string(rng());
  std::string output;
  const int code = run_inside(
      env_for(home) + " PELMORA_TOKEN_UNDER_TEST='" + token +
          "' dbus-run-session -- sh -c 'echo -n PASS | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$@\"' sh",
      "TokenSecretServiceInside.DISABLED_RoundTrip", output);
  ASSERT_EQ(code, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(home.path / "share/keyrings")) << "the keyring holds nothing on disk";
  EXPECT_FALSE(found_below(home.path, token)) << "the token lies in clear text below " << home.str();
}

TEST(TokenSecretService, SignInWorksWhenNoSecretServiceAnswers) {
  svc_test::TempDir home("token_none");
  std::string output;
  const int code = run_inside(env_for(home) + " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                              "TokenSecretServiceInside.DISABLED_Unreachable", output);
  ASSERT_EQ(code, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_FALSE(found_below(home.path, "never-in-clear"));
}

// These run inside the environments above.
TEST(TokenSecretServiceInside, DISABLED_RoundTrip) {
  const char* token = std::getenv("PELMORA_TOKEN_UNDER_TEST");
  ASSERT_NE(token, nullptr);
  auto platform = shell::linux_backend::make_platform("com.varlune.pelmoraforms.test");
  Store store(*platform);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), nullptr);
  auto saved = store.call("save", {{"key", "authToken"}, {"value", token}});
  ASSERT_FALSE(svc_test::is_error(saved)) << svc_test::error_text(saved);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), token);
  EXPECT_EQ(svc_test::json_of(store.call("clear", {{"key", "authToken"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), nullptr);
  // Stored again, so the keyring files on disk can be searched for it.
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", token}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), token);
}

TEST(TokenSecretServiceInside, DISABLED_Unreachable) {
  auto platform = shell::linux_backend::make_platform("com.varlune.pelmoraforms.test");
  Store store(*platform);
  const std::string text = svc_test::error_text(store.call("load", {{"key", "authToken"}}));
  EXPECT_EQ(text.rfind("protected storage unavailable: could not read the secret", 0), 0u) << text;
  // The sign-in still works: the token serves this run and is written nowhere.
  EXPECT_EQ(svc_test::json_of(store.call("save", {{"key", "authToken"}, {"value", "never-in-clear"}})), nullptr);
  EXPECT_EQ(svc_test::json_of(store.call("load", {{"key", "authToken"}})), "never-in-clear");
}

}  // namespace
