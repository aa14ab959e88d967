#pragma once
// What the services need of the platform. Each back-end (shell/platform/<os>/) implements it;
// tests use scripted fakes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Shows the open-file dialog (main thread). `done` gets the absolute paths, or nothing when
  // the user cancelled.
  virtual void open_dialog(const OpenDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Protected per-user secret storage. Blocking: never call on the main thread.
  virtual Result<std::optional<std::string>> secret_load(const std::string& key) = 0;
  virtual Result<void> secret_save(const std::string& key, const std::string& value) = 0;
  virtual Result<void> secret_clear(const std::string& key) = 0;
};

}  // namespace shell
