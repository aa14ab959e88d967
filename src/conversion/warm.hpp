#pragma once
// A converter that stays running between conversions, so that each conversion after the first
// skips the converter's start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "conversion/word.hpp"

namespace pelmora {

// Speaks a line protocol with its converter: the converter says "ready" once it can take work;
// for each line "DOCX PDF" (the two paths, each as hexadecimal bytes) it turns the DOCX into the
// PDF and says "ok". Any other answer, an end or silence beyond the limit ends the converter; the
// next conversion starts a new one.
class WarmConverter {
 public:
  // How to start the converter for the work files: the command, and a file it leaves behind when
  // it is ended abruptly, removed after it. `slot` tells apart the converters of programs that
  // share the work folder.
  struct Start {
    ConverterCommand command;
    std::filesystem::path leftover;
  };
  using Command = std::function<Start(const WorkFiles& files, int slot)>;
  explicit WarmConverter(Command command);
  ~WarmConverter();
  WarmConverter(const WarmConverter&) = delete;
  WarmConverter& operator=(const WarmConverter&) = delete;

  // Turns the work folder's DOCX into its PDF, starting the converter first when none runs; false
  // when that could not be done, and the caller converts some other way. The start and the
  // conversion together take at most `limit`.
  bool convert(const WorkFiles& files, std::chrono::milliseconds limit);
  // Ends the running converter, one whose work was found wanting; the next conversion starts anew.
  void end();

 private:
  struct Running;
  std::unique_ptr<Running> start(const WorkFiles& files, std::chrono::steady_clock::time_point deadline);
  Command command_;
  std::mutex m_;
  std::unique_ptr<Running> running_;
};

// The folder of the office profiles in the work folder: named with a random part kept across runs
// (the office names its single-instance socket in /tmp after its profile's path, so another user
// must not be able to tell that path), created owner-only. Throws when it cannot be made.
std::filesystem::path office_profiles(const std::filesystem::path& work_folder);

// LibreOffice listening on a pipe only this user can open, driven through its Python bridge.
std::shared_ptr<WarmConverter> libreoffice_warm_converter();
// The command behind it, with its profile folder and pipe name.
ConverterCommand libreoffice_warm_command(const std::filesystem::path& profile, const std::string& pipe_name);

}  // namespace pelmora
