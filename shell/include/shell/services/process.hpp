#pragma once
// The process service ("plugin:process|..."):
//   restart {}      starts the program's executable again with the same arguments, then ends
//                   this instance with exit code 0, whether or not the start succeeded;
//   exit {code?}    ends the program with the code (0 when absent).
#include <functional>
#include <string>
#include <vector>

#include "shell/service.hpp"

namespace shell {

// Starts `executable` with `argv` (argv[0] first) as a new, independent process.
using Spawner = std::function<Result<void>(const std::string& executable, const std::vector<std::string>& argv)>;

// Starts the executable as a process of its own that outlives this one.
Result<void> spawn_detached(const std::string& executable, const std::vector<std::string>& argv);

// The running program's executable, as spawn_detached takes it.
std::string self_executable();

class ProcessService final : public Service {
 public:
  ProcessService();
  explicit ProcessService(Spawner spawner, std::string executable = self_executable());

  std::string_view name() const override { return "process"; }
  Result<void> init(ServiceHost& host, const Json& settings) override;
  void call(std::string_view operation, CommandCall call) override;

 private:
  ServiceHost* host_ = nullptr;
  Spawner spawner_;
  std::string executable_;
};

}  // namespace shell
