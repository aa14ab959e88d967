// The portable part of the application: start-up folder rule, service registry, fatal exit.
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context.hpp"
#include "shell/app.hpp"
#include "test_platform.hpp"

namespace {

using shell::WebviewInstallMode;

constexpr const char* kVar = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

shell::AppConfig config_with(WebviewInstallMode::Kind kind, std::string folder = "") {
  shell::AppConfig config;
  config.webview_install_mode.kind = kind;
  config.webview_install_mode.fixed_runtime_path = std::move(folder);
  return config;
}

TEST(WebviewRuntimeFolder, FixedRuntimeSetsTheExecutableFolderJoinedWithTheConfiguredOne) {
  test_platform::unset_env(kVar);
  auto dir = shell::resource_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_TRUE(shell::apply_webview_runtime_folder(config_with(WebviewInstallMode::Kind::FixedRuntime, "runtime/wv"), *dir).ok());
  ASSERT_TRUE(test_platform::get_env(kVar));
  EXPECT_EQ(*test_platform::get_env(kVar), (*dir / "runtime/wv").string());
  test_platform::unset_env(kVar);
}

TEST(WebviewRuntimeFolder, EveryOtherModeLeavesTheVariableAlone) {
  for (auto kind : {WebviewInstallMode::Kind::DownloadBootstrapper, WebviewInstallMode::Kind::EmbedBootstrapper,
                    WebviewInstallMode::Kind::OfflineInstaller, WebviewInstallMode::Kind::Skip}) {
    test_platform::set_env(kVar, "already-set");
    ASSERT_TRUE(shell::apply_webview_runtime_folder(config_with(kind, "runtime/wv"), std::filesystem::path("/opt/x")).ok());
    EXPECT_EQ(test_platform::get_env(kVar), "already-set") << static_cast<int>(kind);
  }
  // Fixed runtime but no resource directory: nothing is set, start-up goes on.
  test_platform::unset_env(kVar);
  EXPECT_TRUE(shell::apply_webview_runtime_folder(config_with(WebviewInstallMode::Kind::FixedRuntime, "rt"), std::nullopt).ok());
  EXPECT_EQ(test_platform::get_env(kVar), std::nullopt);
}

TEST(WebviewRuntimeFolder, TheCompiledInConfigurationNeverSetsIt) {
  test_platform::set_env(kVar, "untouched");
  const auto context = pelmora::generate_context();
  EXPECT_NE(context.config.webview_install_mode.kind, WebviewInstallMode::Kind::FixedRuntime);
  ASSERT_TRUE(shell::apply_webview_runtime_folder(context.config, shell::resource_dir().value()).ok());
  EXPECT_EQ(test_platform::get_env(kVar), "untouched");
  test_platform::unset_env(kVar);
}

TEST(ResourceDir, IsTheFolderOfTheExecutable) {
  auto dir = shell::resource_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::exists(*dir / test_platform::executable_name("shell_app_test")));
}

// Records what init() received.
class RecordingService final : public shell::Service {
 public:
  RecordingService(std::string name, std::vector<std::string>* log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  shell::Result<void> init(shell::ServiceHost&, const shell::Json& settings) override {
    log_->push_back(name_ + "=" + settings.dump());
    if (fail_) return shell::err("bad settings");
    return {};
  }
  void call(std::string_view, shell::CommandCall call) override { call.resolve(name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

class TestApp final : public shell::App {
 public:
  TestApp(shell::Builder&& b, shell::AppContext c) : App(std::move(b), std::move(c)) {}
  using App::init_services;
  [[noreturn]] void run(shell::RunCallback) override { std::abort(); }
  shell::Platform& platform() override { std::abort(); }
  void post_main(std::function<void()> fn) override { fn(); }
  void send_channel(std::uint32_t, const shell::Json&) override {}
  [[noreturn]] void exit(int code) override { std::_Exit(code); }
};

shell::AppContext context_with_updater_settings() {
  shell::AppContext context;
  context.config.plugins["updater"] = {{"active", true}, {"endpoints", {"https://x/latest.json"}}};
  return context;
}

TEST(AppServices, AddedServicesComeFirstThenTheStandardOnesWithTheChannelLast) {
  std::vector<std::string> log;
  shell::Builder builder;
  for (const char* name : {"dialog", "fs", "process", "updater"}) builder.plugin(std::make_unique<RecordingService>(name, &log));
  TestApp app(std::move(builder), context_with_updater_settings());
  ASSERT_TRUE(app.init_services().ok());

  std::vector<std::string> names;
  for (const auto& s : app.services()) names.emplace_back(s->name());
  EXPECT_THAT(names, testing::ElementsAre("dialog", "fs", "process", "updater", "path", "event", "window", "webview",
                                          "app", "resources", "image", "menu", "channel"));
  // Each added service got its own settings entry (null when there is none), in order.
  EXPECT_THAT(log, testing::ElementsAre("dialog=null", "fs=null", "process=null",
                                        R"(updater={"active":true,"endpoints":["https://x/latest.json"]})"));
  EXPECT_EQ(app.service("fs")->name(), "fs");
  EXPECT_EQ(app.service("nope"), nullptr);
}

TEST(AppServices, AFailingInitEndsTheBuildWithItsError) {
  std::vector<std::string> log;
  shell::Builder builder;
  builder.plugin(std::make_unique<RecordingService>("updater", &log, true));
  builder.plugin(std::make_unique<RecordingService>("later", &log));
  TestApp app(std::move(builder), {});
  auto r = app.init_services();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to initialize service updater: bad settings");
  EXPECT_THAT(log, testing::ElementsAre("updater=null"));
}

TEST(AppServices, DefaultsKnowNoCommandAndTheHookSucceeds) {
  TestApp app(shell::Builder{}, {});
  shell::CommandCall call;
  call.name = "hello";
  EXPECT_FALSE(app.command_handler()(std::move(call)));
  EXPECT_TRUE(app.run_setup_hook().ok());

  int hooked = 0;
  shell::Builder builder;
  builder.invoke_handler([](shell::CommandCall c) { return c.name == "mine"; }).setup([&](shell::App&) {
    ++hooked;
    return shell::Result<void>(shell::err("hook failed"));
  });
  TestApp custom(std::move(builder), {});
  shell::CommandCall mine;
  mine.name = "mine";
  EXPECT_TRUE(custom.command_handler()(std::move(mine)));
  EXPECT_EQ(custom.run_setup_hook().error(), "hook failed");
  EXPECT_EQ(hooked, 1);
}

TEST(AppServices, TheAppServiceAnswersTheIdentityAndRefusesTheRest) {
  shell::AppContext context;
  context.config.version = "0.3.1";
  context.config.product_name = "Pelmora Forms";
  TestApp app(shell::Builder{}, std::move(context));
  ASSERT_TRUE(app.init_services().ok());
  auto call = [&](std::string_view op) {
    shell::Reply got;
    shell::CommandCall c;
    c.responder = shell::Responder([&](shell::Reply r) { got = std::move(r); });
    app.service("app")->call(op, std::move(c));
    return got;
  };
  EXPECT_EQ(call("version").json_text, "\"0.3.1\"");
  EXPECT_EQ(call("name").json_text, "\"Pelmora Forms\"");
  auto refused = call("set_theme");
  EXPECT_EQ(refused.kind, shell::Reply::Kind::Error);
  EXPECT_EQ(refused.json_text, "\"operation set_theme of the app service is not available\"");
}

TEST(Fatal, NamesTheThreadAndTheSourcePositionAndExits101) {
  // Patterns both GoogleTest regex engines read (the Windows one has no brackets).
  EXPECT_EXIT(shell::fatal("boom"), testing::ExitedWithCode(101), "thread 'main' failed at .*shell_app_test\\.cpp:.+:.+:\nboom");
  EXPECT_EXIT(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "worker-7");
          shell::fatal("from a worker");
        });
        t.join();
      },
      testing::ExitedWithCode(101), "thread 'worker-7' failed at .*\nfrom a worker");
}

// An exception that nothing catches, on the main thread or another, is a fatal failure that
// names it, not an abort.
TEST(Fatal, AnUncaughtExceptionEndsTheProgramWith101AndItsMessage) {
  EXPECT_EXIT(
      {
        TestApp app(shell::Builder{}, {});
        const std::function<void()> failing = [] { throw std::runtime_error("bad reply text"); };
        [&]() noexcept { failing(); }();
      },
      testing::ExitedWithCode(101), "thread 'main' failed at .*\nuncaught exception: bad reply text");
  EXPECT_EXIT(
      {
        shell::install_failure_handler();
        std::thread t([] {
          pthread_setname_np(pthread_self(), "file-call");
          throw std::logic_error("from a worker");
        });
        t.join();
      },
      testing::ExitedWithCode(101), "thread 'file-call' failed at .*\nuncaught exception: from a worker");
}

}  // namespace
