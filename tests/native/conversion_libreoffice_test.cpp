// Real conversions with LibreOffice through the dispatched "convert_docx_to_pdf" command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../fixtures/conversion/minimal_docx.hpp"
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

}  // namespace
