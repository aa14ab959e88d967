#pragma once
// The dialog service ("plugin:dialog|..."):
//   open {options?: {multiple, directory, filters: [{name, extensions}], title, defaultPath}}
//        -> the absolute path, a list of them (multiple), or null when cancelled.
//   save {options?: {title, defaultPath, filters}} -> the absolute path chosen, or null.
//   message {message, title?, kind?: "info" | "warning" | "error", okLabel?, cancelLabel?}
//        -> true for the OK button, false for the cancel button or a closed box.
// Every picked file (or folder), and the file chosen to save, is admitted by the file service
// for the rest of the run.
#include "shell/service.hpp"

namespace shell {

class DialogService final : public Service {
 public:
  std::string_view name() const override { return "dialog"; }
  Result<void> init(ServiceHost& host, const Json& settings) override;
  void call(std::string_view operation, CommandCall call) override;

 private:
  ServiceHost* host_ = nullptr;
};

}  // namespace shell
