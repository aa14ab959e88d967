// The conversion on Windows against a fake powershell.exe of ours (fake-powershell/ beside the
// test program), found in a stand-in for the system folder, and a fake Word (fake-word/) that a
// stand-in for the COM service starts outside the conversion's job: the real command, the work
// folder in GetTempPathW, the lock across processes, the deadline and Word's outcomes.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/os.hpp"
#include "conversion/word.hpp"
#include "shell/win32_process.hpp"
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

// Stands in for the COM service: starts the fake Word for a client that asks through its pipe,
// as a process of its own outside the client's job, and answers with its process id.
class FakeComService {
 public:
  FakeComService() : pipe_(L"\\\\.\\pipe\\pelmora-fake-com-" + std::to_wstring(GetCurrentProcessId())) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeComService() {
    stop_ = true;
    HANDLE h = CreateFileW(pipe_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
    for (HANDLE p : started_) {
      TerminateProcess(p, 0);
      CloseHandle(p);
    }
  }
  const std::wstring& pipe() const { return pipe_; }

  // A fake Word holding `doc` open; its process id once it holds it, 0 when it could not start.
  DWORD start_word(const std::wstring& doc) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return 0;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    const std::wstring exe = (exe_folder() / "fake-word" / "WINWORD.exe").wstring();
    std::wstring line = L"\"" + exe + L"\" \"" + doc + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = w;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(w);
    char ready[6] = {};
    DWORD n = 0;
    const bool held = ok && ReadFile(r, ready, sizeof ready, &n, nullptr) && n == sizeof ready;
    CloseHandle(r);
    if (!ok) return 0;
    CloseHandle(pi.hThread);
    std::lock_guard lock(m_);
    started_.push_back(pi.hProcess);
    return held ? pi.dwProcessId : 0;
  }

 private:
  void serve() {
    while (!stop_) {
      HANDLE p = CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                  nullptr);
      if (p == INVALID_HANDLE_VALUE) return;
      if (ConnectNamedPipe(p, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        wchar_t buf[32768];
        DWORD n = 0;
        if (!stop_ && ReadFile(p, buf, sizeof buf, &n, nullptr)) {
          DWORD id = start_word(std::wstring(buf, n / sizeof(wchar_t)));
          WriteFile(p, &id, sizeof id, &n, nullptr);
          FlushFileBuffers(p);
        }
        DisconnectNamedPipe(p);
      }
      CloseHandle(p);
    }
  }

  std::wstring pipe_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<HANDLE> started_;
  std::thread thread_;
};

// The user's temporary folder is `temp`, the system folder holds the fake PowerShell where
// Windows keeps its own, PATH holds only the system's folders, the fake runs in `mode`.
class WindowsConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fake_folder() / "powershell.exe")) << fake_folder();
    use_temp(temp_.path());
    const fs::path in_system = system_.path() / "WindowsPowerShell" / "v1.0";
    fs::create_directories(in_system);
    ASSERT_TRUE(CopyFileW((fake_folder() / "powershell.exe").c_str(), (in_system / "powershell.exe").c_str(), TRUE));
    env_.set(L"PATH", fake_folder().wstring() + L";C:\\windows\\system32;C:\\windows");
    env_.set(L"PELMORA_FAKE_PS_LOG", (temp_.path() / "log").wstring());
    converter_ = pelmora::platform_converter(system_.path());
  }
  void use_temp(const fs::path& folder) {
    env_.set(L"TMP", folder.wstring() + L"\\");
    env_.set(L"TEMP", folder.wstring() + L"\\");
  }
  void mode(const std::wstring& m) { env_.set(L"PELMORA_FAKE_PS_MODE", m); }
  fs::path work() const { return temp_.path() / "zivuvov_idor"; }
  shell::Result<shell::Bytes> convert(const shell::Bytes& d) { return pelmora::conversion_job(d, converter_); }

  TempDir temp_;
  TempDir system_{"system"};
  EnvScope env_;
  pelmora::Converter converter_;
};

TEST_F(WindowsConversion, SuccessThroughThePlatformConverter) {
  mode(L"copy");
  EXPECT_EQ(pelmora::user_temp_folder(), fs::path(temp_.path().wstring() + L"\\"));
  auto r = convert(docx("contents"));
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
    auto r = convert(docx("failing"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(read_text(work() / "document.docx"), text_of(docx("failing")));
  }
}

TEST_F(WindowsConversion, BothStreamsAreDrainedWhileTheChildRuns) {
  mode(L"big");
  auto r = convert(docx("d"));
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Falha na conversão: ";
  ASSERT_EQ(r.error().size(), prefix.size() + (10u << 20));
  EXPECT_EQ(r.error().find_first_not_of('e', prefix.size()), std::string::npos);
}

TEST_F(WindowsConversion, StalePdfIsRemovedBeforeTheRun) {
  fs::create_directories(work());
  write_text(work() / "document.pdf", "%PDF-1.4 from an earlier conversion");
  mode(L"no-pdf");
  auto r = convert(docx("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotGenerated);
}

TEST_F(WindowsConversion, PowerShellFromTheSystemFolderBeforeAnythingOnThePath) {
  // A powershell.exe planted in a folder that PATH names first.
  TempDir planted("planted");
  ASSERT_TRUE(CopyFileW((fake_folder() / "powershell.exe").c_str(), (planted.path() / "powershell.exe").c_str(), TRUE));
  env_.set(L"PATH", planted.path().wstring() + L";C:\\windows\\system32");
  env_.set(L"PELMORA_FAKE_PS_MARK", (temp_.path() / "mark").wstring());
  mode(L"copy");
  auto r = convert(docx("D"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(temp_.path() / "mark"),
            "ran " + (system_.path() / "WindowsPowerShell" / "v1.0" / "powershell.exe").string() + "\n");

  // Without one there, PATH is searched.
  fs::remove(temp_.path() / "mark");
  r = pelmora::conversion_job(docx("D"), pelmora::platform_converter(temp_.path() / "no-system"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(temp_.path() / "mark"), "ran " + (planted.path() / "powershell.exe").string() + "\n");

  // By default the folder is the system's own.
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const auto files = pelmora::work_files_in(temp_.path());
  EXPECT_EQ(pelmora::platform_converter().command(files).program,
            (fs::path(std::wstring(system, n)) / "WindowsPowerShell" / "v1.0" / "powershell.exe").string());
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
  auto r = pelmora::conversion_job(docx("D"), pelmora::platform_converter(temp_.path() / "no-system"));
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
  auto r = convert(docx("quoted"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("quoted"));
}

TEST_F(WindowsConversion, WorkFolderThatIsAFileGivesTheSystemText) {
  write_text(work(), "");
  mode(L"copy");
  auto r = convert(docx("D"));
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
  auto r = convert(docx("second"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("second"));
}

TEST_F(WindowsConversion, OverlappingConversionsFromTwoProcesses) {
  mode(L"slow");
  // The second process inherits PATH and the mode, and is told this process's temporary folder.
  env_.set(L"PELMORA_SECOND_INSTANCE", temp_.path().wstring());
  shell::Result<shell::Bytes> mine = shell::err("not run");
  std::thread first([&] { mine = convert(docx("first")); });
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
  pelmora::Converter converter = converter_;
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

// What Word does, and what the user is told. Word's message comes on one line.
TEST_F(WindowsConversion, WordOutcomesAndTheirTexts) {
  // Characters that the OEM code pages 437 and 850 both hold.
  env_.set(L"PELMORA_FAKE_PS_WORD_ERROR", L"O Word falhou ao abrir o arquivo.\r\nVerifique se é um documento.\r\n");
  const std::string word_error = "Falha na conversão: O Word falhou ao abrir o arquivo. Verifique se é um documento.";
  struct Case {
    std::wstring mode;
    std::string text;
  } cases[] = {
      {L"no-word", kNotGenerated},
      {L"unregistered", kNotGenerated},
      {L"open-fails", word_error},
      {L"save-fails", word_error},
      {L"no-pdf", kNotGenerated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.begin(), c.mode.end()));
    mode(c.mode);
    auto r = convert(docx("word"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

// A work file that another program holds (a Word left over by an older version, say) is named
// as a conversion failure, with the system's text.
TEST_F(WindowsConversion, AWorkFileHeldElsewhereIsAConversionFailure) {
  fs::create_directories(work());
  write_text(work() / "document.docx", "held");
  shell::win32::UniqueHandle held = shell::win32::own(CreateFileW((work() / "document.docx").c_str(),
      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  mode(L"copy");
  auto r = convert(docx("D"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Falha na conversão: " + pelmora::os::error_text(ERROR_SHARING_VIOLATION));
}

// Word started through COM for a conversion is ended with it, and the next conversion finds the
// work files free; a Word the user opened is left alone.
TEST_F(WindowsConversion, TheWordOfAConversionNeverOutlivesIt) {
  FakeComService com;
  env_.set(L"PELMORA_FAKE_COM_PIPE", com.pipe());
  write_text(temp_.path() / "letter.docx", "the user's own");
  const DWORD users = com.start_word((temp_.path() / "letter.docx").wstring());
  ASSERT_NE(users, 0u);

  mode(L"word-hangs");
  pelmora::Converter converter = converter_;
  converter.limit = std::chrono::milliseconds(3000);
  auto r = pelmora::conversion_job(docx("hangs"), converter);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pelmora::converter_timed_out_error(converter.limit));

  mode(L"copy");
  r = convert(docx("next"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), pdf_of("next"));
  EXPECT_TRUE(process_running(users));
}

// Only the current user (and SYSTEM) may open the work folder.
TEST_F(WindowsConversion, TheWorkFolderIsTheUsersAlone) {
  mode(L"copy");
  ASSERT_TRUE(convert(docx("D")).ok());
  EXPECT_TRUE(only_user_and_system(work())) << access_of(work());
}

// A work folder owned by someone else is refused with nothing written into it.
TEST_F(WindowsConversion, AWorkFolderOwnedByAnotherUserIsRefused) {
  mode(L"copy");
  fs::remove_all(work());
  fs::create_directories(work());
  BYTE other[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof other;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, other, &size));
  // Wine takes a file's owner from the Unix one and keeps no other: there the refusal cannot be
  // shown.
  if (SetNamedSecurityInfoW(const_cast<wchar_t*>(work().c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, other,
                            nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      owner_of(work()) != owner_of_sid(other))
    GTEST_SKIP() << "this system cannot give a folder another owner";
  auto r = convert(docx("D"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pelmora::os::error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_empty(work()));
}

}  // namespace
