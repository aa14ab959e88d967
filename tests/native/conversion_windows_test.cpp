// The conversion on Windows against a fake powershell.exe of ours (fake-powershell/ beside the
// test program): the real command, the work folder in GetTempPathW, the search path, the lock
// across processes and the deadline.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "conversion/os.hpp"
#include "conversion/word.hpp"
#include "../fixtures/conversion/minimal_docx.hpp"
#include "windows_support.hpp"

namespace fs = std::filesystem;
using namespace wintest;

namespace {

const std::string kNotGenerated = "PDF não foi gerado. Verifique se o Microsoft Word está instalado.";

std::string text_of(const shell::Bytes& b) { return {b.begin(), b.end()}; }
shell::Bytes docx(const std::string& text) { return pelmora::testing_docx::minimal_docx({text}); }
// What the fake makes of docx(text).
std::string pdf_of(const std::string& text) { return "%PDF-1.4\n" + text_of(docx(text)); }

fs::path fake_folder() { return exe_folder() / "fake-powershell"; }

// The user's temporary folder is `temp`, PATH holds the fake's folder and the system's folders,
// the fake runs in `mode`.
class WindowsConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fake_folder() / "powershell.exe")) << fake_folder();
    use_temp(temp_.path());
    env_.set(L"PATH", fake_folder().wstring() + L";C:\\windows\\system32;C:\\windows");
    env_.set(L"PELMORA_FAKE_PS_LOG", (temp_.path() / "log").wstring());
  }
  void use_temp(const fs::path& folder) {
    env_.set(L"TMP", folder.wstring() + L"\\");
    env_.set(L"TEMP", folder.wstring() + L"\\");
  }
  void mode(const std::wstring& m) { env_.set(L"PELMORA_FAKE_PS_MODE", m); }
  fs::path work() const { return temp_.path() / "zivuvov_idor"; }

  TempDir temp_;
  EnvScope env_;
};

TEST_F(WindowsConversion, SuccessThroughThePlatformConverter) {
  mode(L"copy");
  EXPECT_EQ(pelmora::user_temp_folder(), fs::path(temp_.path().wstring() + L"\\"));
  auto r = pelmora::conversion_job(docx("contents"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("contents"));
  EXPECT_TRUE(fs::is_directory(work()));
  EXPECT_FALSE(fs::exists(work() / "document.docx"));
  EXPECT_FALSE(fs::exists(work() / "document.pdf"));
}

TEST_F(WindowsConversion, FailureTexts) {
  const UINT oem = GetOEMCP();
  if (oem != 437 && oem != 850) GTEST_SKIP() << "OEM code page " << oem;
  struct Case {
    std::wstring mode, stderr_hex;
    std::string text;
  } cases[] = {
      {L"fail", L"", "Falha na conversão: "},
      // The console's code page becomes UTF-8; the line break at the end stays.
      {L"fail", L"4578636587826F0D0A", "Falha na conversão: Exceçéo\r\n"},
      {L"no-pdf", L"", kNotGenerated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.begin(), c.mode.end()) + " " + c.text);
    mode(c.mode);
    env_.set(L"PELMORA_FAKE_PS_STDERR", c.stderr_hex);
    auto r = pelmora::conversion_job(docx("failing"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(read_text(work() / "document.docx"), text_of(docx("failing")));
  }
}

TEST_F(WindowsConversion, BothStreamsAreDrainedWhileTheChildRuns) {
  mode(L"big");
  auto r = pelmora::conversion_job(docx("d"));
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Falha na conversão: ";
  ASSERT_EQ(r.error().size(), prefix.size() + (10u << 20));
  EXPECT_EQ(r.error().find_first_not_of('e', prefix.size()), std::string::npos);
}

TEST_F(WindowsConversion, StalePdfIsRemovedBeforeTheRun) {
  fs::create_directories(work());
  write_text(work() / "document.pdf", "%PDF-1.4 from an earlier conversion");
  mode(L"no-pdf");
  auto r = pelmora::conversion_job(docx("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotGenerated);
}

TEST_F(WindowsConversion, ProgramNotFoundAndNeverTheCurrentFolder) {
  // A powershell.exe planted in the working folder, which PATH names as "." and as "" too.
  TempDir planted("planted");
  ASSERT_TRUE(CopyFileW((fake_folder() / "powershell.exe").c_str(), (planted.path() / "powershell.exe").c_str(), TRUE));
  TempDir empty("empty");
  env_.set(L"PATH", empty.path().wstring() + L";.;;C:\\windows\\system32\\nowhere");
  env_.set(L"PELMORA_FAKE_PS_MARK", (temp_.path() / "mark").wstring());
  mode(L"copy");
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(planted.path().c_str()));
  auto r = pelmora::conversion_job(docx("D"));
  SetCurrentDirectoryW(cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "program not found");
  EXPECT_FALSE(fs::exists(temp_.path() / "mark")) << "the planted powershell.exe ran";
  EXPECT_EQ(read_text(work() / "document.docx"), text_of(docx("D")));
}

TEST_F(WindowsConversion, PathsWithQuotesAndNonAsciiNames) {
  // A user folder named with an apostrophe, a typographic quote, a double quote's neighbours
  // and letters outside ASCII and outside the OEM code page.
  const fs::path temp = temp_.path() / L"O'Brien \u2019s a\u00e7\u00e3o \u6f22\u5b57 %x% $y";
  ASSERT_TRUE(fs::create_directory(temp));
  use_temp(temp);
  mode(L"copy");
  auto r = pelmora::conversion_job(docx("quoted"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("quoted"));
}

TEST_F(WindowsConversion, WorkFolderThatIsAFileGivesTheSystemText) {
  write_text(work(), "");
  mode(L"copy");
  auto r = pelmora::conversion_job(docx("D"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_EQ(r.error(), pelmora::os::error_text(ERROR_DIRECTORY));
}

// Run by OverlappingConversionsFromTwoProcesses in a second process of this program.
TEST_F(WindowsConversion, SecondInstance) {
  wchar_t first[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELMORA_SECOND_INSTANCE", first, MAX_PATH);
  if (!n) GTEST_SKIP() << "only as the second process";
  // The first process's temporary folder and log.
  const fs::path shared(std::wstring(first, n));
  use_temp(shared);
  env_.set(L"PELMORA_FAKE_PS_LOG", (shared / "log").wstring());
  auto r = pelmora::conversion_job(docx("second"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("second"));
}

TEST_F(WindowsConversion, OverlappingConversionsFromTwoProcesses) {
  mode(L"slow");
  // The second process inherits PATH and the mode, and is told this process's temporary folder.
  env_.set(L"PELMORA_SECOND_INSTANCE", temp_.path().wstring());
  shell::Result<shell::Bytes> mine = shell::err("not run");
  std::thread first([&] { mine = pelmora::conversion_job(docx("first")); });
  const DWORD code = run_test_in_new_process(L"WindowsConversion.SecondInstance");
  first.join();
  EXPECT_EQ(code, 0u) << "the second process's conversion failed";
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(text_of(*mine), pdf_of("first"));

  // Never two converters at once: each start is followed by the end of the same run.
  std::istringstream lines(read_text(temp_.path() / "log"));
  std::string start, end;
  int runs = 0;
  while (std::getline(lines, start) && std::getline(lines, end)) {
    ASSERT_EQ(start.rfind("start ", 0), 0u) << start;
    EXPECT_EQ(end, "end " + start.substr(6));
    ++runs;
  }
  EXPECT_EQ(runs, 2);
}

TEST_F(WindowsConversion, LimitEndsTheChildAndItsChild) {
  mode(L"hang");
  pelmora::Converter converter = pelmora::platform_converter();
  converter.limit = std::chrono::milliseconds(3000);
  const auto started = std::chrono::steady_clock::now();
  auto r = pelmora::conversion_job(docx("hangs"), converter);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pelmora::converter_timed_out_error(converter.limit));
  EXPECT_LT(took, std::chrono::seconds(20));

  std::istringstream ids(read_text(temp_.path() / "log"));
  DWORD child = 0, grandchild = 0;
  ASSERT_TRUE(ids >> child >> grandchild) << "the fake did not start its child";
  EXPECT_FALSE(process_running(child));
  EXPECT_FALSE(process_running(grandchild));
}

}  // namespace
