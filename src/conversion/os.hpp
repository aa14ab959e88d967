#pragma once
// Operating-system pieces of the conversion: the checked work folder with its lock, the files in
// it, and the converter's child process.
#include <filesystem>
#include <string>
#include <string_view>

#include "conversion/word.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace pelmora::os {

// The system's message for an error code + " (os error " + code + ")".
std::string error_text(int code);

// The work folder, created on demand (mode 0700, parents as needed) and opened without following
// a link; refused when it is a link, not a folder, or owned by another user. Files are reached
// through the opened folder, so a folder swapped in afterwards is never used.
class WorkFolder {
 public:
  static shell::Result<WorkFolder> open(const std::filesystem::path& folder);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  // Waits for the exclusive advisory lock of the folder (shared by every thread and every process
  // of the user); held until this object is destroyed.
  shell::Result<void> lock();

  // Creates or replaces the file with the bytes.
  shell::Result<void> write_file(std::string_view name, const shell::Bytes& bytes);
  shell::Result<shell::Bytes> read_file(std::string_view name);
  // A missing file counts as removed.
  shell::Result<void> remove_file(std::string_view name);

 private:
  explicit WorkFolder(int dir_fd) : dir_fd_(dir_fd) {}
  void close_all();
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

struct ChildOutcome {
  bool success = false;  // ended normally with exit code 0
  shell::Bytes standard_error;
};

// Runs the command with no standard input, collects standard error in full and discards standard
// output, draining both while the child runs; waits until it has ended. A program that cannot be
// found gives "program not found".
shell::Result<ChildOutcome> run_child(const ConverterCommand& command);

}  // namespace pelmora::os
