// The process service: restart starts the executable again with the same arguments and ends
// this instance with exit code 0, also when the start failed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs_support.hpp"
#include "shell/services/process.hpp"
#include "test_platform.hpp"

namespace {

using shell::Json;

struct Spawned {
  std::string executable;
  std::vector<std::string> argv;
};

int exit_code_of(shell::ProcessService& s, svc_test::FakeHost& host, const std::string& op, Json args) {
  EXPECT_TRUE(s.init(host, nullptr).ok());
  auto out = std::make_shared<svc_test::Awaited>();
  try {
    s.call(op, svc_test::make_call("plugin:process|" + op, std::move(args), out));
  } catch (const svc_test::Exited& e) {
    return e.code;
  }
  return -1000;
}

TEST(ProcessRestart, StartsTheSameExecutableWithTheSameArgumentsThenExitsZero) {
  for (const bool start_fails : {false, true}) {
    std::vector<Spawned> spawned;
    shell::ProcessService service([&](const std::string& exe, const std::vector<std::string>& argv) -> shell::Result<void> {
      spawned.push_back({exe, argv});
      if (start_fails) return shell::err("no such file");
      return {};
    });
    svc_test::FakeHost host;
    EXPECT_EQ(exit_code_of(service, host, "restart", Json::object()), 0) << start_fails;
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].executable, "/proc/self/exe");
    EXPECT_EQ(spawned[0].argv, host.argv);
  }
}

TEST(ProcessRestart, ExitTakesItsCode) {
  shell::ProcessService service([](const std::string&, const std::vector<std::string>&) -> shell::Result<void> {
    ADD_FAILURE() << "exit must not start anything";
    return {};
  });
  svc_test::FakeHost host;
  EXPECT_EQ(exit_code_of(service, host, "exit", {{"code", 3}}), 3);
  EXPECT_EQ(exit_code_of(service, host, "exit", Json::object()), 0);
}

TEST(ProcessRestart, SpawnStartsAnIndependentProcessWithTheArguments) {
  if (test_platform::kWindows) GTEST_SKIP() << "starts /bin/sh";
  svc_test::TempDir dir("process_spawn");
  const std::string marker = dir.str() + "/marker";
  auto r = shell::spawn_detached("/bin/sh", {"sh", "-c", "printf '%s|%s' \"$0\" \"$1\" > \"$2\"", "first arg", "second", marker});
  ASSERT_TRUE(r.ok()) << r.error();
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first arg|second");
  auto missing = shell::spawn_detached(dir.str() + "/nothing", {"nothing"});
  EXPECT_FALSE(missing.ok());
}

}  // namespace
