#pragma once
// Operating-system pieces of the conversion: the checked work folder with its lock, the files in
// it, and the converter's child process. Each platform implements this header in its own
// os_<platform>.cpp; the header itself names no platform type.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/word.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace pelmora::os {

// The system's message for an error code + " (os error " + code + ")".
std::string error_text(int code);

// The work folder, created on demand (owner-only access, parents as needed) and opened without
// following a link; refused when it is a link, not a folder, or owned by another user. Files are
// reached through the opened folder, so a folder swapped in afterwards is never used.
class WorkFolder {
 public:
  static shell::Result<WorkFolder> open(const std::filesystem::path& folder);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  // Waits at most `limit` for the exclusive lock of the folder (shared by every thread and every
  // process of the user); false when the time passed first. Held until this object is destroyed.
  shell::Result<bool> lock(std::chrono::milliseconds limit);

  // Creates or replaces the file with the bytes.
  shell::Result<void> write_file(std::string_view name, const shell::Bytes& bytes);
  shell::Result<shell::Bytes> read_file(std::string_view name);
  // A missing file counts as removed.
  shell::Result<void> remove_file(std::string_view name);

  struct Handles;  // the platform's open folder and lock

 private:
  explicit WorkFolder(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

struct ChildOutcome {
  bool success = false;    // ended normally with exit code 0
  bool timed_out = false;  // still running when the limit passed, and ended for it
  int exit_code = -1;      // when it ended normally
  shell::Bytes standard_error;
  // Set when the child reported processes it had started outside its group (Word, which the COM
  // service starts): ends those still running, each given `grace` to end by itself first.
  std::function<void(std::chrono::milliseconds grace)> end_reported;
};

// Runs the command with no standard input, collects standard error in full and discards standard
// output, draining both while the child runs. The child and everything it starts form one group
// that is ended when the child has ended (pipes still held by a helper are read only briefly
// after that), when `limit` passes (timed_out), and when the program ends in any way. A program
// that cannot be found gives "program not found".
shell::Result<ChildOutcome> run_child(const ConverterCommand& command, std::chrono::milliseconds limit);

// A converter that keeps running between conversions, in a group of its own like run_child's,
// talking in lines over its standard input and output; its standard error is discarded. The
// group ends when this object goes, and when the program ends in any way.
class Resident {
 public:
  static shell::Result<Resident> start(const ConverterCommand& command);

  Resident(Resident&& other) noexcept;
  Resident& operator=(Resident&& other) noexcept;
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;
  ~Resident();

  // Sends the line and a line break.
  shell::Result<void> send(std::string_view line);
  // The next line without its line break; an error when the converter has ended or `limit`
  // passed first.
  shell::Result<std::string> receive(std::chrono::milliseconds limit);
  // The files of the local sockets that the converter's group is bound to now (POSIX).
  std::vector<std::string> socket_files() const;

  struct State;  // the platform's process and channel

 private:
  explicit Resident(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelmora::os
