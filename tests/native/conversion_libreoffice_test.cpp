// Real conversions with LibreOffice through the dispatched "convert_docx_to_pdf" command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "../fixtures/conversion/minimal_docx.hpp"
#include "conversion/word.hpp"
#include "dispatch.hpp"

namespace fs = std::filesystem;
using shell::Json;
using shell::Reply;

namespace {

class LibreOfficeConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v soffice >/dev/null && command -v pdftotext >/dev/null") != 0) {
      GTEST_SKIP() << "needs soffice (libreoffice-writer-nogui) and pdftotext (poppler-utils)";
    }
    std::string tmpl = (fs::temp_directory_path() / "conv-lo-XXXXXX").string();
    runtime_ = ::mkdtemp(tmpl.data());
    fs::permissions(runtime_, fs::perms::owner_all);
    // The user's private temporary folder is the runtime folder.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (runtime_.empty()) return;
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

  // Starts one call; the future holds its first reply.
  std::future<Reply> start(const shell::Bytes& docx) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    shell::CommandCall call;
    call.name = "convert_docx_to_pdf";
    call.args = Json::parse(R"({"docxBytes":)" + Json(docx).dump() + "}");
    call.window = "main";
    call.local = true;
    call.responder = shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(pelmora::dispatch_command(std::move(call)));
    return future;
  }

  std::string pdf_text(const Reply& reply) {
    EXPECT_EQ(reply.kind, Reply::Kind::Json) << reply.json_text;
    if (reply.kind != Reply::Kind::Json) return {};
    auto bytes = Json::parse(reply.json_text).get<std::vector<std::uint8_t>>();
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "%PDF-");
    fs::path pdf = runtime_ / ("out-" + std::to_string(counter_++) + ".pdf");
    std::ofstream(pdf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text;
    if (FILE* p = ::popen(("pdftotext -q '" + pdf.string() + "' -").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  }

  fs::path work() const { return runtime_ / "zivuvov_idor"; }

  // The office kept running for this test's work folder.
  std::vector<pid_t> warm_offices() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = slurp(entry.path() / "cmdline"), stat = slurp(entry.path() / "stat");
      auto close = stat.rfind(") ");
      if (close == std::string::npos || stat[close + 2] == 'Z') continue;
      if (cmd.find("soffice.bin") != std::string::npos &&
          cmd.find(work().string() + "/office-") != std::string::npos && cmd.find("/kept-") != std::string::npos) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }

  // The inodes of the sockets the process holds.
  static std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
  }

  // The paths of the local sockets the process holds.
  static std::vector<std::string> socket_paths(pid_t pid) {
    const auto inodes = socket_inodes(pid);
    std::vector<std::string> paths;
    std::istringstream unix_table(slurp("/proc/net/unix"));
    for (std::string line; std::getline(unix_table, line);) {
      std::istringstream fields(line);
      std::string num, refs, proto, flags, type, st, inode, path;
      fields >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
      if (!path.empty() && inodes.count(inode)) paths.push_back(path);
    }
    return paths;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path runtime_;
  std::optional<std::string> saved_;
  int counter_ = 0;
};

TEST_F(LibreOfficeConversion, OneDocumentBecomesItsPdf) {
  auto reply = start(pelmora::testing_docx::minimal_docx({"Termo de Responsabilidade", "Ferramentas entregues: 3"}));
  ASSERT_EQ(reply.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  std::string text = pdf_text(reply.get());
  EXPECT_NE(text.find("Termo de Responsabilidade"), std::string::npos) << text;
  EXPECT_NE(text.find("Ferramentas entregues: 3"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(work()));
  EXPECT_FALSE(fs::exists(work() / "document.docx"));
  EXPECT_FALSE(fs::exists(work() / "document.pdf"));
}

TEST_F(LibreOfficeConversion, TheProgramsTemplatesConvert) {
  for (auto [name, title] : {std::pair{"template-equipment.docx", "Recebimento de Ferramentas e Equipamentos"},
                             std::pair{"template-vehicle.docx", "Uso de Veículos da Empresa"}}) {
    SCOPED_TRACE(name);
    std::ifstream in(fs::path(PELMORA_SOURCE_DIR) / "resources" / name, std::ios::binary);
    auto reply = start(shell::Bytes{std::istreambuf_iterator<char>(in), {}});
    ASSERT_EQ(reply.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    EXPECT_NE(pdf_text(reply.get()).find(title), std::string::npos);
  }
}

TEST_F(LibreOfficeConversion, TenOverlappingCallsEachGetTheirOwnPdf) {
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 10; ++i) {
    replies.push_back(start(pelmora::testing_docx::minimal_docx({"Documento numero " + std::to_string(i) + " de dez"})));
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].wait_for(std::chrono::minutes(10)), std::future_status::ready);
    std::string text = pdf_text(replies[i].get());
    EXPECT_NE(text.find("Documento numero " + std::to_string(i) + " de dez"), std::string::npos) << text;
  }
}

TEST_F(LibreOfficeConversion, KeptOfficeListensOnlyForThisUserAndIsReplacedWhenKilled) {
  auto first = start(pelmora::testing_docx::minimal_docx({"Primeiro documento"}));
  ASSERT_EQ(first.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  EXPECT_NE(pdf_text(first.get()).find("Primeiro documento"), std::string::npos);
  auto offices = warm_offices();
  ASSERT_EQ(offices.size(), 1u);

  // Its pipe is a socket in /tmp that only its owner may open; no network port.
  int pipes = 0;
  for (const auto& path : socket_paths(offices[0])) {
    SCOPED_TRACE(path);
    ASSERT_EQ(path.rfind("/tmp/OSL_PIPE_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ++pipes;
  }
  EXPECT_GE(pipes, 1);
  const auto held = socket_inodes(offices[0]);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(slurp(table));
    std::string line;
    std::getline(rows, line);
    while (std::getline(rows, line)) {
      std::istringstream f(line);
      std::string col[10];
      for (auto& c : col) f >> c;
      EXPECT_EQ(held.count(col[9]), 0u) << "the office holds a network socket: " << line;
    }
  }

  // Killed between two conversions: the next one still succeeds, and the one after that has a
  // new office again.
  ::kill(offices[0], SIGKILL);
  auto second = start(pelmora::testing_docx::minimal_docx({"Segundo documento"}));
  ASSERT_EQ(second.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  EXPECT_NE(pdf_text(second.get()).find("Segundo documento"), std::string::npos);
  auto third = start(pelmora::testing_docx::minimal_docx({"Terceiro documento"}));
  ASSERT_EQ(third.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  EXPECT_NE(pdf_text(third.get()).find("Terceiro documento"), std::string::npos);
  auto replaced = warm_offices();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0], offices[0]);
}

// A socket planted where an office with a profile at a fixed path would look for its single
// instance (another user can make it in /tmp) stalls no conversion: the profiles' path holds a
// random part, so that name cannot be told in advance.
TEST_F(LibreOfficeConversion, PlantedOfficeSocketsStallNothing) {
  std::vector<std::pair<int, std::string>> planted;
  for (std::string profile : {"libreoffice-profile", "libreoffice-warm-0", "libreoffice-warm-1"}) {
    // The office names the socket after the MD5 of its profile's URL in UTF-16.
    const std::string url = pelmora::file_url(work() / profile);
    std::string hash;
    const std::string cmd = "python3 -c \"import hashlib,sys; print(''.join('%x' % b for b in "
                            "hashlib.md5(sys.argv[1].encode('utf-16-le')).digest()))\" '" + url + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[128] = {};
      if (std::fgets(buf, sizeof buf, p)) hash = buf;
      ::pclose(p);
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    ASSERT_FALSE(hash.empty());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_SingleOfficeIPC_" + hash;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(::listen(fd, 64), 0);  // connections wait, never answered
    planted.emplace_back(fd, path);
  }
  auto reply = start(pelmora::testing_docx::minimal_docx({"Apesar da armadilha"}));
  ASSERT_EQ(reply.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  EXPECT_NE(pdf_text(reply.get()).find("Apesar da armadilha"), std::string::npos);
  for (const auto& [fd, path] : planted) {
    ::close(fd);
    ::unlink(path.c_str());
  }
}

}  // namespace
