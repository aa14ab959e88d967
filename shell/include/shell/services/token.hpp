#pragma once
// The protected token storage, the shell's facility "shell:token|..." (outside the capability):
//   load  {key}          -> the stored text, or null
//   save  {key, value}   -> null
//   clear {key}          -> null
// Only for the window "main" on pages of the local origin, and only for the key "authToken".
// The platform's secret store does the work on a worker thread, one call after the other in
// the order they arrived; the value is never written anywhere else, logged or echoed. When the
// platform's store cannot keep a saved token (no Secret Service, a locked keyring), the save
// still succeeds and the token is held in memory for the rest of the run, never in clear text on
// disk; a line on standard error says so.
#include <functional>
#include <memory>

#include "shell/service.hpp"

namespace shell {

class TokenService final : public Service {
 public:
  // Starts the worker thread that runs `work`; throws when no thread can start.
  using ThreadStarter = std::function<void(std::function<void()> work)>;
  TokenService();
  explicit TokenService(ThreadStarter start);
  ~TokenService() override;

  std::string_view name() const override { return "token"; }
  Result<void> init(ServiceHost& host, const Json& settings) override;
  void call(std::string_view operation, CommandCall call) override;

 private:
  struct Queue;
  ServiceHost* host_ = nullptr;
  std::shared_ptr<Queue> queue_;
};

}  // namespace shell
