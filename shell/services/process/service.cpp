#include "shell/services/process.hpp"

#include "shell/args.hpp"

namespace shell {

ProcessService::ProcessService() : ProcessService(spawn_detached) {}

ProcessService::ProcessService(Spawner spawner, std::string executable)
    : spawner_(std::move(spawner)), executable_(std::move(executable)) {}

Result<void> ProcessService::init(ServiceHost& host, const Json&) {
  host_ = &host;
  return {};
}

void ProcessService::call(std::string_view operation, CommandCall call) {
  if (operation == "restart") {
    // Nothing is shown when the new start fails: this instance ends all the same.
    (void)spawner_(executable_, host_->args());
    host_->exit(0);
  }
  if (operation == "exit") {
    int code = 0;
    auto raw = arg_optional_json(call, "code");
    if (!raw) return call.reject(raw.error());
    if (*raw) {
      if (!(*raw)->is_number_integer()) return call.reject(args_error(call.name, "code", type_detail(**raw, "i32")));
      code = (*raw)->get<int>();
    }
    host_->exit(code);
  }
  call.reject("process operation " + std::string(operation) + " is not available");
}

}  // namespace shell
