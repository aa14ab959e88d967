// The "convert_docx_to_pdf" command job: argument refusals, the reply for each outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fixtures/conversion/minimal_docx.hpp"
#include "conversion/command.hpp"
#include "shell/runtime.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using pelmora::Converter;
using pelmora::ConverterCommand;
using pelmora::WorkFiles;
using shell::Json;
using shell::Reply;
using ::testing::MatchesRegex;

namespace {

const std::string kFixtures = std::string(PELMORA_SOURCE_DIR) + "/tests/fixtures/conversion";
const std::string kFrame = "invalid args `docxBytes` for command `convert_docx_to_pdf`: ";

// Arguments are built from JSON text, as the transport hands them on.
const std::string kDocxA = Json(pelmora::testing_docx::minimal_docx({"A"})).dump();
const std::string kDocxB = Json(pelmora::testing_docx::minimal_docx({"B"})).dump();
Json docx_args(const std::string& bytes) { return Json::parse(R"({"docxBytes":)" + bytes + "}"); }
// What the fake makes of a DOCX: "%PDF-1.4\n" and the DOCX's bytes.
std::string fake_pdf(const std::string& bytes) { return "[37,80,68,70,45,49,46,52,10," + bytes.substr(1); }

// A call whose replies are counted; the first one is kept.
struct Call {
  std::shared_ptr<std::promise<Reply>> first = std::make_shared<std::promise<Reply>>();
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  shell::CommandCall call;

  explicit Call(shell::Payload args) {
    call.name = "convert_docx_to_pdf";
    call.args = std::move(args);
    call.window = "main";
    call.local = true;
    call.responder = shell::Responder([first = first, count = count](Reply r) {
      if (count->fetch_add(1) == 0) first->set_value(std::move(r));
    });
  }
};

Reply run(shell::Payload args, Converter converter, int* replies = nullptr) {
  Call c(std::move(args));
  auto future = c.first->get_future();
  pelmora::convert_docx_to_pdf(std::move(c.call), std::move(converter));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Reply r = future.get();
  if (replies) *replies = c.count->load();
  return r;
}

Converter fake(const fs::path& temp, std::string mode) {
  return {[temp] { return std::optional<fs::path>(temp); },
          [mode](const WorkFiles& f) {
            return ConverterCommand{kFixtures + "/fake-converter.sh", {mode, f.docx.string(), f.pdf.string()}};
          }};
}

std::string error_text(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  return Json::parse(r.json_text).get<std::string>();
}

TEST(ConvertCommand, ArgumentRefusalsComeBeforeAnyFileIsWritten) {
  TempDir temp;
  struct Case {
    std::string name;
    shell::Payload args;
    std::string text_prefix;
  } cases[] = {
      {"missing", Json::parse(R"({"other":[1]})"),
       kFrame + "command convert_docx_to_pdf missing required key docxBytes"},
      {"256", Json::parse(R"({"docxBytes":[1,256]})"), kFrame},
      {"-1", Json::parse(R"({"docxBytes":[-1]})"), kFrame},
      {"object with numbered keys", Json::parse(R"({"docxBytes":{"0":80}})"), kFrame},
      {"raw bytes", shell::Bytes{1, 2, 3},
       kFrame + "command convert_docx_to_pdf expected a value for key docxBytes but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int replies = 0;
    std::string text = error_text(run(c.args, fake(temp.path(), "copy"), &replies));
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << text;
    if (c.name == "missing" || c.name == "raw bytes") {
      EXPECT_EQ(text, c.text_prefix);
    } else {
      EXPECT_THAT(text, ::testing::HasSubstr("found"));
    }
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(fs::exists(temp.path() / "zivuvov_idor"));
  }
}

TEST(ConvertCommand, PdfComesBackAsAByteArray) {
  TempDir temp;
  Reply r = run(Json::parse(R"({"docxBytes":)" + kDocxA + R"(,"extra":true})"), fake(temp.path(), "copy"));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.json_text;
  EXPECT_EQ(r.json_text, fake_pdf(kDocxA));
}

TEST(ConvertCommand, ConversionErrorTextIsTheReply) {
  TempDir temp;
  EXPECT_EQ(error_text(run(docx_args(kDocxA), fake(temp.path(), "no-pdf"))),
            "PDF não foi gerado. Verifique se o Microsoft Word está instalado.");
  EXPECT_EQ(error_text(run(docx_args(kDocxA), fake(temp.path(), "fail-empty"))), "Falha na conversão: ");
  // An empty byte string is no DOCX: refused before the work folder is touched.
  TempDir untouched;
  EXPECT_EQ(error_text(run(docx_args("[]"), fake(untouched.path(), "copy"))),
            "Falha na conversão: o documento recebido não é um DOCX (não é um arquivo ZIP).");
  EXPECT_FALSE(fs::exists(untouched.path() / "zivuvov_idor"));
}

TEST(ConvertCommand, FailingBlockingJobGivesTheRuntimeText) {
  TempDir temp;
  Json args = docx_args(kDocxA);
  Converter c = fake(temp.path(), "copy");
  c.command = [](const WorkFiles&) -> ConverterCommand { throw std::runtime_error("say \"no\"\n"); };
  EXPECT_THAT(error_text(run(args, c)), MatchesRegex(R"(task [0-9]+ panicked with message "say \\"no\\"\\n")"));

  c.command = [](const WorkFiles&) -> ConverterCommand { throw 42; };
  EXPECT_THAT(error_text(run(args, c)), MatchesRegex("task [0-9]+ panicked"));

  c.temp_folder = [] { return std::optional<fs::path>(); };
  EXPECT_THAT(error_text(run(args, c)), MatchesRegex("task [0-9]+ panicked with message .+"));
}

TEST(ConvertCommand, ReplyForEachOutcome) {
  using Outcome = shell::Result<shell::Result<shell::Bytes>>;
  EXPECT_EQ(pelmora::conversion_reply(Outcome(shell::Result<shell::Bytes>(shell::Bytes{37, 80, 68, 70}))).json_text,
            "[37,80,68,70]");
  Reply cancelled = pelmora::conversion_reply(Outcome(shell::err("task 12 was cancelled")));
  EXPECT_EQ(error_text(cancelled), "task 12 was cancelled");
  Reply failed = pelmora::conversion_reply(Outcome(shell::Result<shell::Bytes>(shell::err("Falha na conversão: x"))));
  EXPECT_EQ(error_text(failed), "Falha na conversão: x");
}

TEST(ConvertCommand, CallsMadeOneAfterTheOtherEachGetTheirOwnReply) {
  TempDir temp;
  Call a(docx_args(kDocxA));
  Call b(docx_args(kDocxB));
  auto fa = a.first->get_future(), fb = b.first->get_future();
  pelmora::convert_docx_to_pdf(std::move(a.call), fake(temp.path(), "copy"));
  pelmora::convert_docx_to_pdf(std::move(b.call), fake(temp.path(), "copy"));
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fa.get().json_text, fake_pdf(kDocxA));
  EXPECT_EQ(fb.get().json_text, fake_pdf(kDocxB));
  EXPECT_EQ(a.count->load(), 1);
  EXPECT_EQ(b.count->load(), 1);
}

// A document whose picture lives outside it is refused before any converter runs (the work folder
// is never made); the program's own templates convert.
TEST(ConvertCommand, DocumentReachingOutsideIsRefusedAndTheTemplatesConvert) {
  TempDir temp;
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const shell::Bytes outside = pelmora::testing_docx::zip_stored({
      {"word/document.xml", head + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p/></w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId9\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
              "Target=\"file:///etc/passwd\" TargetMode=\"External\"/></Relationships>"},
  });
  EXPECT_EQ(error_text(run(docx_args(Json(outside).dump()), fake(temp.path(), "copy"))),
            "Falha na conversão: o documento tem um vínculo externo (word/_rels/document.xml.rels), que não é aceito.");
  EXPECT_FALSE(fs::exists(temp.path() / "zivuvov_idor"));

  for (const char* name : {"template-equipment.docx", "template-vehicle.docx"}) {
    std::ifstream in(fs::path(PELMORA_SOURCE_DIR) / "resources" / name, std::ios::binary);
    const std::string bytes = Json(shell::Bytes{std::istreambuf_iterator<char>(in), {}}).dump();
    Reply r = run(docx_args(bytes), fake(temp.path(), "copy"));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << name << ": " << r.json_text;
  }
}

// Conversions waiting behind a converter that hangs: each one's limit counts from its call, so
// all are answered by about one limit (not one limit after another), and while they wait they
// hold no thread of the blocking pool.
TEST(ConvertCommand, WaitingConversionsAnswerByTheirLimitAndHoldNoThread) {
  TempDir temp;
  Converter hung = fake(temp.path(), "hang");
  hung.limit = std::chrono::seconds(3);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Call> calls;
  for (int i = 0; i < 600; ++i) calls.emplace_back(docx_args(kDocxA));
  std::vector<std::future<Reply>> replies;
  for (auto& c : calls) {
    replies.push_back(c.first->get_future());
    pelmora::convert_docx_to_pdf(std::move(c.call), hung);
  }
  // Other blocking work still runs at once.
  auto other = shell::TaskRuntime::global().spawn_blocking([] { return 7; });
  std::promise<int> done;
  auto other_done = done.get_future();
  other.then([&done](shell::Result<int> r) { done.set_value(r ? *r : -1); });
  EXPECT_EQ(other_done.wait_for(hung.limit / 2), std::future_status::ready) << "a blocking job waited behind the conversions";

  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].wait_until(started + 3 * hung.limit), std::future_status::ready) << "conversion " << i;
    const std::string text = error_text(replies[i].get());
    EXPECT_EQ(text.rfind("Falha na conversão: ", 0), 0u) << text;
  }
  EXPECT_EQ(other_done.get(), 7);
}

}  // namespace
