// The Windows back-end of the application. The window and the web view are not there yet: the
// build fails, and the program ends as on any start-up failure (exit code 101).
#include "shell/app.hpp"

namespace shell {

Result<std::unique_ptr<App>> Builder::build(AppContext) {
  return err("the Windows web view back-end is not available yet");
}

}  // namespace shell
