// Windows back-end of the conversion's operating-system pieces: not available yet, every step
// fails with a clear error.
#include "conversion/os.hpp"

#include <cstdlib>

namespace pelmora::os {
namespace {

shell::Error unavailable() { return shell::err("not available on Windows yet"); }

}  // namespace

std::string error_text(int code) { return "error " + std::to_string(code) + " (os error " + std::to_string(code) + ")"; }

shell::Result<WorkFolder> WorkFolder::open(const std::filesystem::path&) { return unavailable(); }
WorkFolder::WorkFolder(WorkFolder&& other) noexcept : dir_fd_(std::exchange(other.dir_fd_, -1)) {}
WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  dir_fd_ = std::exchange(other.dir_fd_, -1);
  return *this;
}
WorkFolder::~WorkFolder() = default;
void WorkFolder::close_all() {}
shell::Result<void> WorkFolder::lock() { return unavailable(); }
shell::Result<void> WorkFolder::write_file(std::string_view, const shell::Bytes&) { return unavailable(); }
shell::Result<shell::Bytes> WorkFolder::read_file(std::string_view) { return unavailable(); }
shell::Result<void> WorkFolder::remove_file(std::string_view) { return unavailable(); }

shell::Result<ChildOutcome> run_child(const ConverterCommand&) { return unavailable(); }

}  // namespace pelmora::os

namespace pelmora {

std::optional<std::filesystem::path> user_temp_folder() { return std::nullopt; }

Converter platform_converter() {
  return {user_temp_folder, [](const WorkFiles& f) { return powershell_word_command(f); }};
}

}  // namespace pelmora
