#pragma once
// The dialog service ("plugin:dialog|..."):
//   open {options?: {multiple, directory, filters: [{name, extensions}], title, defaultPath}}
//        -> the absolute path, a list of them (multiple), or null when cancelled.
// Every picked file (or folder) is admitted by the file service for the rest of the run.
// message and save answer an error: this platform back-end offers only the open dialog.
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
