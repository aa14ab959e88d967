// The Linux main loop's task queue: a task that fails there ends the program like any other
// main-thread failure, never with an abort.
#include <glib.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../../shell/platform/linux/main_thread.hpp"

namespace {

TEST(MainThread, AFailingTaskEndsTheProgramWith101AndNamesTheFailure) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::thread([] {
          shell::linux_backend::on_main_thread([] { throw std::runtime_error("reply could not be delivered"); });
        }).join();
        g_main_context_iteration(nullptr, TRUE);
        std::_Exit(0);
      },
      testing::ExitedWithCode(101),
      "thread 'main' failed at .*\na task on the main thread failed: reply could not be delivered");
}

}  // namespace
