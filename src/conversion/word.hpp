#pragma once
// Turning one DOCX into a PDF with an external converter program, in the fixed work folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace pelmora {

inline constexpr std::string_view kWorkFolderName = "zivuvov_idor";
inline constexpr std::string_view kDocxName = "document.docx";
inline constexpr std::string_view kPdfName = "document.pdf";
inline constexpr std::string_view kConversionFailed = "Falha na conversão: ";

// The work folder and the two fixed files inside it.
struct WorkFiles {
  std::filesystem::path folder;
  std::filesystem::path docx;
  std::filesystem::path pdf;
};
WorkFiles work_files_in(const std::filesystem::path& temp_folder);

// A child process to run: the program (a bare name is looked up on the search path) and its
// arguments, passed as they are.
struct ConverterCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ConverterCommand&) const = default;
};

// How long a converter may run, and a conversion may wait for the work folder (a build setting).
std::chrono::milliseconds conversion_limit();
// The time left until `deadline`; zero once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

// What a conversion runs against: where the user's temporary folder is, which command turns the
// work folder's DOCX into its PDF, and how long that command and the wait for the work folder may
// take each.
class WarmConverter;
struct Converter {
  // The user's temporary folder; nullopt when the system reports none.
  std::function<std::optional<std::filesystem::path>()> temp_folder;
  std::function<ConverterCommand(const WorkFiles&)> command;
  std::chrono::milliseconds limit = conversion_limit();
  // Tried before the command when set: a converter kept running between conversions.
  std::shared_ptr<WarmConverter> warm = nullptr;
  // The command's exit code for "the converting program is not installed", if it has one.
  int not_installed_exit = -1;
  // When set, the conversion ends by then at the latest: its limit counted from its call, the
  // wait for its turn included.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// The texts of a conversion ended by its limit, and of one that could not get the work folder.
std::string converter_timed_out_error(std::chrono::milliseconds limit);
std::string work_folder_busy_error(std::chrono::milliseconds limit);

// Empty when the bytes can be a DOCX (a zip archive holding "word/document.xml"), else the
// refusal's text.
std::string docx_refusal(const shell::Bytes& bytes);

// The converter of this platform: PowerShell driving Word on Windows, LibreOffice elsewhere.
Converter platform_converter();
// Windows: PowerShell as found from this system folder (GetSystemDirectoryW's in the one above).
Converter platform_converter(const std::filesystem::path& system_folder);

// The user's private temporary folder: the XDG runtime folder when set, else the system's
// temporary folder.
std::optional<std::filesystem::path> user_temp_folder();

// Bytes read as UTF-8; every invalid sequence becomes U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view bytes);

// A path as text; what cannot be represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The Word script for the two path texts, each inserted as one single-quoted literal. Word runs
// without alerts or macros, opens the DOCX read-only (no recent-files entry, no conversion,
// repair or encoding prompt), saves it as PDF, and is closed and quit on every way out. The
// script prints "WINWORD <id>" for each Word process that appeared when it created Word; it ends
// with kWordNotInstalledExit when Word is not installed, with 1 and Word's message on one line
// of standard error when Word failed, else with 0.
std::string word_script(std::string_view docx_text, std::string_view pdf_text);
inline constexpr int kWordNotInstalledExit = 3;
// "<program> -NoProfile -NonInteractive -Command <word script>"; the program is "powershell" unless named.
ConverterCommand powershell_word_command(std::string_view docx_text, std::string_view pdf_text,
                                         std::string program = "powershell");
ConverterCommand powershell_word_command(const WorkFiles& files, std::string program = "powershell");

// A local path as a file URL, every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path);

// LibreOffice headless converting the work folder's DOCX into its PDF, with a user profile of its
// own: `profile`, or when empty one under the work folder.
ConverterCommand libreoffice_command(const WorkFiles& files, const std::filesystem::path& profile = {});

// The fixed text for a PDF that could not be read back; the read's error is discarded.
std::string pdf_not_generated_error(const std::string& read_error);

// One conversion, start to end. Throws when the system reports no temporary folder.
shell::Result<shell::Bytes> convert_with_word(shell::Bytes docx);
shell::Result<shell::Bytes> convert_with_word(shell::Bytes docx, const Converter& converter);

// The blocking job of the command: one conversion, its result unchanged.
shell::Result<shell::Bytes> conversion_job(shell::Bytes docx);
shell::Result<shell::Bytes> conversion_job(shell::Bytes docx, const Converter& converter);

}  // namespace pelmora
