// Start-up: the context thread and the pieces of `run`.
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

// run.cpp is not part of pelmora_app (it holds the program's start-up); it is compiled here.
#include "../../src/run.cpp"

namespace {

struct ThreadFacts {
  std::string name;
  std::size_t stack = 0;
};

ThreadFacts facts_of_this_thread() {
  ThreadFacts f;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  f.name = name;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &f.stack);
  pthread_attr_destroy(&attr);
  return f;
}

TEST(ContextThread, HasItsNameAndAnExplicit8MiBStack) {
  auto thread = pelmora::spawn_named_thread<ThreadFacts>(pelmora::kContextThreadName, pelmora::kContextThreadStack,
                                                         facts_of_this_thread);
  ASSERT_TRUE(thread.ok()) << thread.error();
  auto facts = thread->join();
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->name, "gen-app-context");
  EXPECT_EQ(facts->stack, 8388608u);
}

TEST(ContextThread, AFailureInsideIsReportedByTheJoin) {
  auto thread = pelmora::spawn_named_thread<int>("failing", 1 << 20, []() -> int { throw std::runtime_error("no"); });
  ASSERT_TRUE(thread.ok());
  auto r = thread->join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no");
}

TEST(ContextThread, AStackTheSystemCannotGiveIsASystemError) {
  auto thread = pelmora::spawn_named_thread<int>("huge", std::size_t{1} << 60, [] { return 1; });
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error(), std::strerror(EAGAIN));
}

// Leaves a little room above what the process has mapped now, too little for an 8 MiB stack.
void limit_address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long vm_kib = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
  const rlim_t limit = (vm_kib + 2048) * 1024;
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

TEST(ContextThread, RefusedThreadEndsStartUpWith101) {
  // A fresh process: no thread stack left over from other tests to reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_address_space();
        pelmora::build_context_on_thread();
      },
      testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

TEST(ContextThread, BuildsTheGeneratedContext) {
  shell::AppContext context = pelmora::build_context_on_thread();
  EXPECT_EQ(context.config.product_name, "Pelmora Forms");
  EXPECT_EQ(context.config.version, "0.3.1");
  ASSERT_NE(context.files, nullptr);
  EXPECT_TRUE(context.files->get("/index.html").has_value());
}

TEST(Run, RegistersDialogFsProcessUpdaterThenTheDispatcherAndTheHook) {
  class Assembled final : public shell::App {
   public:
    explicit Assembled(shell::Builder&& b) : App(std::move(b), {}) {}
    [[noreturn]] void run(shell::RunCallback) override { std::abort(); }
    shell::Platform& platform() override { std::abort(); }
    void post_main(std::function<void()>) override {}
    void send_channel(std::uint32_t, const shell::Json&) override {}
    [[noreturn]] void exit(int) override { std::abort(); }
  };
  shell::Builder builder;
  pelmora::assemble(builder);
  Assembled app(std::move(builder));
  std::vector<std::string_view> names;
  for (const auto& s : app.services()) names.push_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"dialog", "fs", "process", "updater"}));
  auto* handler = app.command_handler().target<bool (*)(shell::CommandCall)>();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(*handler, &pelmora::dispatch_command);
}

TEST(SetupHook, DoesNothingAndSucceeds) {
  class NoApp final : public shell::App {
   public:
    NoApp() : App(shell::Builder{}, {}) {}
    [[noreturn]] void run(shell::RunCallback) override { std::abort(); }
    shell::Platform& platform() override { std::abort(); }
    void post_main(std::function<void()>) override {}
    void send_channel(std::uint32_t, const shell::Json&) override {}
    [[noreturn]] void exit(int) override { std::abort(); }
  } app;
  EXPECT_TRUE(pelmora::setup_hook(app).ok());
}

}  // namespace
