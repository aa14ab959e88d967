// convert_with_word against fake converter programs, and the two command builders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/conversion/minimal_docx.hpp"
#include "conversion/warm.hpp"
#include "conversion/word.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using pelmora::Converter;
using pelmora::ConverterCommand;
using pelmora::WorkFiles;

namespace {

const std::string kFixtures = std::string(PELMORA_SOURCE_DIR) + "/tests/fixtures/conversion";
const std::string kNotGenerated = "PDF não foi gerado. Verifique se o Microsoft Word está instalado.";

shell::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const shell::Bytes& b) { return {b.begin(), b.end()}; }
// A DOCX holding the text, as the fakes get it; they answer with "%PDF-1.4\n" and its bytes.
std::string docx_of(const std::string& text) { return text_of(pelmora::testing_docx::minimal_docx({text})); }
std::string fake_pdf(const std::string& docx) { return "%PDF-1.4\n" + docx; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_text(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

Converter fake(const fs::path& temp, std::string mode, fs::path log = {}) {
  return {[temp] { return std::optional<fs::path>(temp); },
          [mode, log](const WorkFiles& f) {
            return ConverterCommand{kFixtures + "/fake-converter.sh",
                                    {mode, f.docx.string(), f.pdf.string(), log.string()}};
          }};
}

// A process that has not ended (a zombie counts as ended).
bool running(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !running(pid);
}

// The ids a fake wrote to its log, once it has written them.
std::vector<pid_t> logged_pids(const fs::path& log, std::size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 500 && pids.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pids.clear();
    std::istringstream in(read_text(log));
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  return pids;
}

class ConvertWithWord : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path work() const { return temp_.path() / "zivuvov_idor"; }
  shell::Result<shell::Bytes> run(const std::string& mode, const std::string& docx = docx_of("DOCX")) {
    return pelmora::convert_with_word(bytes_of(docx), fake(temp_.path(), mode));
  }
};

TEST_F(ConvertWithWord, SuccessReturnsThePdfAndEmptiesTheWorkFolder) {
  auto r = run("copy", docx_of("contents"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), fake_pdf(docx_of("contents")));
  EXPECT_TRUE(fs::is_directory(work()));
  EXPECT_FALSE(fs::exists(work() / "document.docx"));
  EXPECT_FALSE(fs::exists(work() / "document.pdf"));
}

TEST_F(ConvertWithWord, FailureTexts) {
  struct Case {
    std::string mode, text;
  } cases[] = {
      {"fail-empty", "Falha na conversão: "},
      // Invalid bytes become U+FFFD, the trailing line break stays.
      {"fail-invalid-utf8", "Falha na conversão: erro \xEF\xBF\xBD fim \xEF\xBF\xBD\n"},
      {"killed", "Falha na conversão: "},
      {"no-pdf", kNotGenerated},
      {"not-pdf", kNotGenerated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = run(c.mode, docx_of("docx of " + c.mode));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // A failed conversion leaves its DOCX behind.
    EXPECT_EQ(read_text(work() / "document.docx"), docx_of("docx of " + c.mode));
  }
}

TEST_F(ConvertWithWord, MissingProgramLeavesTheDocx) {
  Converter c{[this] { return std::optional<fs::path>(temp_.path()); },
              [](const WorkFiles&) { return ConverterCommand{"pelmora-no-such-converter", {}}; }};
  auto r = pelmora::convert_with_word(bytes_of(docx_of("D")), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "program not found");
  EXPECT_EQ(read_text(work() / "document.docx"), docx_of("D"));

  c.command = [](const WorkFiles&) { return ConverterCommand{kFixtures + "/no-such-file.sh", {}}; };
  r = pelmora::convert_with_word(bytes_of(docx_of("D")), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "program not found");
}

TEST_F(ConvertWithWord, StalePdfIsNeverReturned) {
  fs::create_directories(work());
  write_text(work() / "document.pdf", "%PDF-1.4 from an earlier conversion");
  write_text(work() / "document.docx", "an earlier docx");
  auto r = run("no-pdf", docx_of("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotGenerated);
  EXPECT_EQ(read_text(work() / "document.docx"), docx_of("new"));

  // An existing folder and leftover files are no failure: the DOCX is replaced.
  r = run("copy", docx_of("newer"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), fake_pdf(docx_of("newer")));
}

TEST_F(ConvertWithWord, LargeOutputOnBothStreamsIsDrainedAndKept) {
  auto r = run("fail-big-stderr");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "Falha na conversão: ";
  ASSERT_EQ(r.error().size(), prefix.size() + 10485760);
  EXPECT_EQ(r.error().compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(r.error().find_first_not_of('e', prefix.size()), std::string::npos);
}

TEST_F(ConvertWithWord, ConverterHasNoStandardInputAndNoDescriptorsOfOurs) {
  int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  auto r = run("check-streams");
  ::close(inheritable);
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(ConvertWithWord, BytesThatAreNoDocxAreRefusedBeforeAnythingRuns) {
  const std::string refused = "Falha na conversão: o documento recebido não é um DOCX (";
  std::string noise(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string docx = docx_of("x");
  std::string damaged = docx;
  damaged[damaged.size() - 3] = '\x7f';  // the directory's offset points past the archive
  struct Case {
    std::string name, bytes, reason;
  } cases[] = {
      {"empty", "", "não é um arquivo ZIP)."},
      {"random bytes", noise, "não é um arquivo ZIP)."},
      {"text", "Termo de Responsabilidade", "não é um arquivo ZIP)."},
      {"zip without the document part",
       text_of(pelmora::testing_docx::zip_stored({{"[Content_Types].xml", "<Types/>"}, {"word/styles.xml", "<s/>"}})),
       "falta word/document.xml)."},
      {"damaged directory", damaged, "arquivo ZIP danificado)."},
      {"zip cut short", docx.substr(0, docx.size() / 2), "não é um arquivo ZIP)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("copy", c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused + c.reason);
    EXPECT_FALSE(fs::exists(work())) << "the work folder was touched";
  }
}

TEST_F(ConvertWithWord, WorkFolderIsPrivate) {
  auto r = run("copy");
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  ASSERT_EQ(::lstat(work().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder of ours that others may enter is closed to them.
  fs::permissions(work(), fs::perms::all);
  r = run("copy");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(::lstat(work().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConvertWithWord, WorkFolderThatIsALinkOrForeignIsRefused) {
  TempDir elsewhere("conv-target");
  fs::create_directory_symlink(elsewhere.path(), work());
  auto r = run("copy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  fs::remove(work());
  fs::create_directory(work());
  ASSERT_EQ(::chown(work().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << "needs to run as root";
  r = run("copy");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(ConvertWithWord, WorkFolderThatCannotBeCreatedGivesTheSystemText) {
  write_text(temp_.path() / "file", "");
  Converter c = fake(temp_.path() / "file", "copy");
  auto r = pelmora::convert_with_word(bytes_of(docx_of("D")), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(ConvertWithWord, NoTemporaryFolderEndsTheJobAbnormally) {
  Converter c = fake(temp_.path(), "copy");
  c.temp_folder = [] { return std::optional<fs::path>(); };
  EXPECT_ANY_THROW((void)pelmora::convert_with_word(bytes_of(docx_of("D")), c));
}

TEST_F(ConvertWithWord, OverlappingConversionsTakeTurnsAndGetTheirOwnPdf) {
  const fs::path log = temp_.path() / "log";
  std::vector<std::future<shell::Result<shell::Bytes>>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return pelmora::conversion_job(bytes_of(docx_of("doc" + std::to_string(i))), fake(temp_.path(), "slow", log));
    }));
  }
  for (int i = 0; i < 6; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text_of(*r), fake_pdf(docx_of("doc" + std::to_string(i))));
  }
  // Never two converters at once: every start is followed by the end of the same document.
  std::istringstream lines(read_text(log));
  std::string start, end;
  int count = 0;
  while (std::getline(lines, start) && std::getline(lines, end)) {
    ASSERT_EQ(start.rfind("start ", 0), 0u) << start;
    EXPECT_EQ(end, "end " + start.substr(6));
    ++count;
  }
  EXPECT_EQ(count, 6);
}

TEST_F(ConvertWithWord, ConversionWaitsForAnotherProcessHoldingTheLock) {
  ASSERT_TRUE(run("copy").ok());  // the folder and its lock file exist from now on
  const fs::path held = temp_.path() / "held", released = temp_.path() / "released";
  // Another instance: takes the lock, says so, and writes "released" just before letting go.
  std::string other = "flock '" + (work() / ".lock").string() + "' sh -c 'touch \"" + held.string() +
                      "\"; sleep 0.5; touch \"" + released.string() + "\"' &";
  ASSERT_EQ(std::system(other.c_str()), 0);
  for (int i = 0; i < 200 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(held));
  auto r = run("copy");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(released)) << "the conversion ran while another process held the lock";
}

TEST_F(ConvertWithWord, LimitEndsAHangingConverterWithItsChildAndFreesTheWorkFolder) {
  const fs::path pids = temp_.path() / "pids";
  Converter c = fake(temp_.path(), "hang", pids);
  c.limit = std::chrono::milliseconds(500);
  auto r = pelmora::convert_with_word(bytes_of(docx_of("hangs")), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Falha na conversão: o conversor não terminou em 0,5 s e foi encerrado.");
  auto ids = logged_pids(pids, 2);
  ASSERT_EQ(ids.size(), 2u);
  for (pid_t p : ids) EXPECT_TRUE(ends_within(p, std::chrono::seconds(5))) << p;
  EXPECT_EQ(read_text(work() / "document.docx"), docx_of("hangs"));
  // Nothing holds the lock any more.
  EXPECT_EQ(std::system(("flock -n '" + (work() / ".lock").string() + "' true").c_str()), 0);
  r = run("copy");
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(ConvertWithWord, WaitForTheWorkFolderIsBounded) {
  ASSERT_TRUE(run("copy").ok());
  const fs::path held = temp_.path() / "held";
  std::string other = "flock '" + (work() / ".lock").string() + "' sh -c 'echo $$ > \"" + held.string() +
                      "\"; exec sleep 600' &";
  ASSERT_EQ(std::system(other.c_str()), 0);
  auto holder = logged_pids(held, 1);
  ASSERT_EQ(holder.size(), 1u);
  Converter c = fake(temp_.path(), "copy");
  c.limit = std::chrono::milliseconds(300);
  auto r = pelmora::convert_with_word(bytes_of(docx_of("waits")), c);
  ::kill(holder[0], SIGKILL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Falha na conversão: outra conversão ocupou a pasta de trabalho por mais de 0,3 s.");
  EXPECT_FALSE(fs::exists(work() / "document.docx")) << "the waiting conversion wrote its file";
}

TEST_F(ConvertWithWord, HelperLeftHoldingTheStreamsDelaysNothingAndIsEnded) {
  const fs::path pids = temp_.path() / "pids";
  auto started = std::chrono::steady_clock::now();
  auto r = pelmora::convert_with_word(bytes_of(docx_of("helped")), fake(temp_.path(), "leave-helper", pids));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "waited for the helper";
  auto ids = logged_pids(pids, 1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ends_within(ids[0], std::chrono::seconds(5)));
}

TEST_F(ConvertWithWord, KilledProgramLeavesNoConverterBehind) {
  const fs::path pids = temp_.path() / "pids";
  const std::string docx = docx_of("orphan");
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)pelmora::convert_with_word(bytes_of(docx), fake(temp_.path(), "hang", pids));
    ::_exit(0);
  }
  auto ids = logged_pids(pids, 2);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_EQ(ids.size(), 2u);
  for (pid_t p : ids) EXPECT_TRUE(ends_within(p, std::chrono::seconds(5))) << p;
}

// The cold fake in `cold` mode, behind a warm fake in `warm` mode that logs its ids to `log`.
Converter with_warm(const fs::path& temp, const std::string& cold, const std::string& warm, const fs::path& log) {
  Converter c = fake(temp, cold);
  c.warm = std::make_shared<pelmora::WarmConverter>([warm, log](const WorkFiles&, int) {
    return pelmora::WarmConverter::Start{{kFixtures + "/fake-warm.sh", {warm, log.string()}}, {}};
  });
  return c;
}

TEST_F(ConvertWithWord, WarmConverterServesLaterConversionsAndIsReplacedWhenItDies) {
  const fs::path log = temp_.path() / "warm-ids";
  Converter c = with_warm(temp_.path(), "copy", "serve", log);
  auto convert = [&](const std::string& text) {
    auto r = pelmora::convert_with_word(bytes_of(docx_of(text)), c);
    return r.ok() ? text_of(*r) : "error: " + r.error();
  };
  EXPECT_EQ(convert("one"), "%PDF-1.4 warm\n" + docx_of("one"));
  EXPECT_EQ(convert("two"), "%PDF-1.4 warm\n" + docx_of("two"));
  auto ids = logged_pids(log, 1);
  ASSERT_EQ(ids.size(), 1u) << "one warm converter serves both";
  EXPECT_FALSE(fs::exists(work() / "document.docx"));

  ::kill(ids[0], SIGKILL);
  ASSERT_TRUE(ends_within(ids[0], std::chrono::seconds(5)));
  // The dead one is noticed: this conversion is a cold one, the next starts a new warm converter.
  EXPECT_EQ(convert("three"), fake_pdf(docx_of("three")));
  EXPECT_EQ(convert("four"), "%PDF-1.4 warm\n" + docx_of("four"));
  ids = logged_pids(log, 2);
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(ConvertWithWord, WarmConverterThatFailsIsEndedAndTheColdOneAnswers) {
  for (std::string mode : {"hang", "no-ready", "exit", "no-pdf", "wrong"}) {
    SCOPED_TRACE(mode);
    const fs::path log = temp_.path() / ("warm-" + mode);
    Converter c = with_warm(temp_.path(), "copy", mode, log);
    // Half of it goes to the kept converter; the cold one must start and finish in the rest,
    // also on a loaded machine.
    c.limit = std::chrono::milliseconds(4000);
    // A PDF from before must not pass for the warm converter's.
    fs::create_directories(work());
    write_text(work() / "document.pdf", "%PDF-1.4 stale");
    auto r = pelmora::convert_with_word(bytes_of(docx_of(mode)), c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(text_of(*r), fake_pdf(docx_of(mode)));
    auto ids = logged_pids(log, 1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ends_within(ids[0], std::chrono::seconds(5)));
  }
}

TEST_F(ConvertWithWord, OneLimitBoundsTheKeptAndTheColdConverterTogether) {
  const fs::path log = temp_.path() / "warm-hang";
  Converter c = with_warm(temp_.path(), "hang", "hang", log);
  c.limit = std::chrono::milliseconds(2000);
  const auto started = std::chrono::steady_clock::now();
  auto r = pelmora::convert_with_word(bytes_of(docx_of("both hang")), c);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pelmora::converter_timed_out_error(c.limit));
  // Each converter on its own limit would take twice as long.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST_F(ConvertWithWord, PowerShellCommandWorksInAFolderWithQuotes) {
  // A user folder named with an apostrophe (and a typographic one).
  const fs::path temp = temp_.path() / "O'Brien ’s";
  Converter c{[temp] { return std::optional<fs::path>(temp); },
              [](const WorkFiles& f) {
                auto cmd = pelmora::powershell_word_command(f);
                cmd.program = kFixtures + "/fake-powershell.sh";
                return cmd;
              }};
  auto r = pelmora::convert_with_word(bytes_of(docx_of("quoted")), c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_of(*r), fake_pdf(docx_of("quoted")));
}

TEST(PowerShellCommand, ScriptHoldsEachPathAsOneSingleQuotedLiteral) {
  auto cmd = pelmora::powershell_word_command(R"(C:\Users\O'Brien\AppData\Local\Temp\zivuvov_idor\document.docx)",
                                              R"(C:\Users\O'Brien\AppData\Local\Temp\zivuvov_idor\document.pdf)");
  EXPECT_EQ(cmd.program, "powershell");
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(cmd.args[0], "-NoProfile");
  EXPECT_EQ(cmd.args[1], "-NonInteractive");
  EXPECT_EQ(cmd.args[2], "-Command");
  const std::string& script = cmd.args[3];
  EXPECT_NE(script.find("$d = $w.Documents.Open('C:\\Users\\O''Brien\\AppData\\Local\\Temp\\zivuvov_idor\\document.docx', "
                        "$false, $true, $false, "),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("$d.SaveAs('C:\\Users\\O''Brien\\AppData\\Local\\Temp\\zivuvov_idor\\document.pdf', 17)"),
            std::string::npos)
      << script;
  // Errors stop the script; alerts and macros are off; the document is closed without saving
  // and Word quit on every way out.
  for (const char* piece : {"$ErrorActionPreference = 'Stop'; ", "$w.DisplayAlerts = 0; ", "$w.AutomationSecurity = 3; ",
                            " finally { if ($d) { try { $d.Close(0) } catch {} }; if ($w) { try { $w.Quit(0) } catch {} } }"})
    EXPECT_NE(script.find(piece), std::string::npos) << piece;

  // PowerShell also closes a literal at U+2018..U+201B: they are doubled the same way.
  const std::string quoted = pelmora::word_script("a\u2019b''", "\u201Bc");
  EXPECT_NE(quoted.find("Open('a\u2019\u2019b''''', $false"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("SaveAs('\u201B\u201Bc', 17)"), std::string::npos) << quoted;
}

TEST(PowerShellCommand, PathsComeFromTheWorkFiles) {
  auto files = pelmora::work_files_in("/home/o'neil/tmp");
  EXPECT_EQ(files.folder, fs::path("/home/o'neil/tmp/zivuvov_idor"));
  const std::string script = pelmora::powershell_word_command(files).args[3];
  EXPECT_NE(script.find("Open('/home/o''neil/tmp/zivuvov_idor/document.docx', "), std::string::npos) << script;
  EXPECT_NE(script.find("SaveAs('/home/o''neil/tmp/zivuvov_idor/document.pdf', 17)"), std::string::npos) << script;
  // A path that is not valid UTF-8 comes out with U+FFFD.
  EXPECT_EQ(pelmora::path_text("/tmp/a\xff"), "/tmp/a\xEF\xBF\xBD");
}

TEST(LibreOfficeCommand, ConvertsInTheWorkFolderWithItsOwnProfile) {
  auto files = pelmora::work_files_in("/run/user/1000/a b'%");
  EXPECT_EQ(pelmora::libreoffice_command(files),
            (ConverterCommand{"soffice",
                              {"-env:UserInstallation=file:///run/user/1000/a%20b%27%25/zivuvov_idor/libreoffice-profile",
                               "--headless", "--norestore", "--nolockcheck", "--convert-to", "pdf", "--outdir",
                               "/run/user/1000/a b'%/zivuvov_idor", "/run/user/1000/a b'%/zivuvov_idor/document.docx"}}));
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ação €😀", "plain ação €😀"},
      {"\x80", R},                          // lone continuation byte
      {"a\xC3", "a" + R},                   // truncated at the end
      {"\xF0\x9F\x98z", R + "z"},           // truncated, one replacement for the prefix
      {"\xC0\x80", R + R},                  // overlong lead
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xFF\xFE", R + R},
      {"x\r\n\n", "x\r\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelmora::utf8_lossy(c.in), c.out) << c.in;
}

TEST(UserTempFolder, RuntimeFolderFirstThenTemporaryFolder) {
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_tmp = std::getenv("TMPDIR");
  std::string keep_runtime = saved_runtime ? saved_runtime : "", keep_tmp = saved_tmp ? saved_tmp : "";

  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(pelmora::user_temp_folder(), fs::path("/run/user/7"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(pelmora::user_temp_folder(), fs::path("/var/tmp"));
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(pelmora::user_temp_folder(), fs::path("/tmp"));

  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
  if (saved_tmp) ::setenv("TMPDIR", keep_tmp.c_str(), 1);
}

}  // namespace
