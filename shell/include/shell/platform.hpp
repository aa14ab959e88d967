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

struct MessageDialogOptions {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  std::string ok_label;      // empty: the platform's own "OK"
  std::string cancel_label;  // non-empty: a second button that answers false
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a folder, a file name, or a folder and a file name
  std::vector<DialogFilter> filters;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Shows the open-file dialog (main thread). `done` gets the absolute paths, or nothing when
  // the user cancelled.
  virtual void open_dialog(const OpenDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Shows a modal message box (main thread). `done` gets true for the OK button, false for the
  // cancel button or a closed box; an error where the platform has no such dialog.
  virtual void message_dialog(const MessageDialogOptions& options, std::function<void(Result<bool>)> done) {
    (void)options;
    done(err("the message dialog is not available on this platform"));
  }
  // Shows the save-file dialog (main thread). `done` gets the absolute path the user chose, or
  // nothing when the user cancelled; an error where the platform has no such dialog.
  virtual void save_dialog(const SaveDialogOptions& options,
                           std::function<void(Result<std::optional<std::string>>)> done) {
    (void)options;
    done(err("the save dialog is not available on this platform"));
  }
  // Protected per-user secret storage. Blocking: never call on the main thread.
  virtual Result<std::optional<std::string>> secret_load(const std::string& key) = 0;
  virtual Result<void> secret_save(const std::string& key, const std::string& value) = 0;
  virtual Result<void> secret_clear(const std::string& key) = 0;
};

}  // namespace shell
