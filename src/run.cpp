#include "run.hpp"

#include <cstdio>
#include <cstdlib>

#include "context.hpp"
#include "dispatch.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/process.hpp"
#include "shell/services/updater.hpp"

namespace pelmora {

shell::Result<void> setup_hook(shell::App&) { return {}; }

shell::AppContext context_thread_body() { return generate_context(); }

shell::AppContext build_context_on_thread() {
  auto thread = spawn_named_thread<shell::AppContext>(kContextThreadName, kContextThreadStack, context_thread_body);
  if (!thread) shell::fatal("unable to create thread with 8MiB stack: " + thread.error());
  auto context = thread->join();
  if (!context) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(context).value();
}

void assemble(shell::Builder& builder) {
  builder.plugin(std::make_unique<shell::DialogService>());
  builder.plugin(std::make_unique<shell::FsService>());
  builder.plugin(std::make_unique<shell::ProcessService>());
  shell::UpdaterOptions updater;
  updater.check_timeout = std::chrono::seconds(PELMORA_UPDATE_CHECK_TIMEOUT_S);
  builder.plugin(shell::make_updater_service(std::move(updater)));
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_hook);
}

void run() {
  shell::Builder builder;
  assemble(builder);

  shell::AppContext context = build_context_on_thread();

  auto app = builder.build(std::move(context));
  if (!app) shell::fatal("error while running the application: " + app.error());
  app.value()->run([](shell::App&, shell::RunEvent) {});
  std::abort();  // not reached: the process ends inside the loop
}

void app_main() { run(); }

}  // namespace pelmora
