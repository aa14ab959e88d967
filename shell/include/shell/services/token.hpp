#pragma once
// The protected token storage, the shell's facility "shell:token|..." (outside the capability):
//   load  {key}          -> the stored text, or null
//   save  {key, value}   -> null
//   clear {key}          -> null
// Only for the window "main" on pages of the local origin, and only for the key "authToken".
// The platform's secret store does the work on a worker thread, one call after the other in
// the order they arrived; the value is never written anywhere else, logged or echoed.
#include <memory>

#include "shell/service.hpp"

namespace shell {

class TokenService final : public Service {
 public:
  TokenService();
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
