// Windows back-end of the conversion's operating-system pieces: not available yet, every step
// fails with a clear error.
#include "conversion/os.hpp"

#include <cstdlib>

#include "conversion/warm.hpp"

namespace pelmora::os {
namespace {

shell::Error unavailable() { return shell::err("not available on Windows yet"); }

}  // namespace

std::string error_text(int code) { return "error " + std::to_string(code) + " (os error " + std::to_string(code) + ")"; }

struct WorkFolder::Handles {};

shell::Result<WorkFolder> WorkFolder::open(const std::filesystem::path&) { return unavailable(); }
WorkFolder::WorkFolder(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
WorkFolder::WorkFolder(WorkFolder&& other) noexcept = default;
WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept = default;
WorkFolder::~WorkFolder() = default;
shell::Result<bool> WorkFolder::lock(std::chrono::milliseconds) { return unavailable(); }
shell::Result<void> WorkFolder::write_file(std::string_view, const shell::Bytes&) { return unavailable(); }
shell::Result<shell::Bytes> WorkFolder::read_file(std::string_view) { return unavailable(); }
shell::Result<void> WorkFolder::remove_file(std::string_view) { return unavailable(); }

shell::Result<ChildOutcome> run_child(const ConverterCommand&, std::chrono::milliseconds) { return unavailable(); }

}  // namespace pelmora::os

namespace pelmora {

// No converter is kept running here.
struct WarmConverter::Running {};
WarmConverter::WarmConverter(Command command) : command_(std::move(command)) {}
WarmConverter::~WarmConverter() = default;
bool WarmConverter::convert(const WorkFiles&, std::chrono::milliseconds) { return false; }
void WarmConverter::end() {}

std::optional<std::filesystem::path> user_temp_folder() { return std::nullopt; }

Converter platform_converter() {
  return {user_temp_folder, [](const WorkFiles& f) { return powershell_word_command(f); }};
}

}  // namespace pelmora
