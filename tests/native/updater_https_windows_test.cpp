// The Windows HTTPS client against local servers (tests/fixtures/https, started by CTest): only
// the given roots are trusted, names are checked, redirects stay on https, the size cap holds.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../../shell/services/updater/http.hpp"
#include "../../shell/services/updater/installer.hpp"

namespace {

namespace fs = std::filesystem;
using shell::updater::https_get;
using shell::updater::HttpProgress;

const fs::path kDir = fs::path(PELMORA_BINARY_DIR) / "https-fixture";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string url(const std::string& server, const std::string& path) {
  static const auto ports = nlohmann::json::parse(read_text(kDir / "ports.json"));
  return "https://localhost:" + std::to_string(ports.at(server).get<int>()) + path;
}

std::string text(const shell::Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string& good_root() {
  static const std::string pem = read_text(kDir / "good-root.pem");
  return pem;
}

auto get(const std::string& u, std::size_t max_body = 1 << 20, const HttpProgress* progress = nullptr,
         const shell::updater::HttpControl& control = {}) {
  return https_get(u, "application/json", "pelmora-test", good_root(), max_body, progress, control);
}

TEST(HttpsWindows, AnswersFromAServerOfTheTrustedRoot) {
  auto ok = get(url("good", "/ok"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(text(ok->body), "hello application/json");

  auto none = get(url("good", "/none"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
  EXPECT_TRUE(none->body.empty());

  auto missing = get(url("good", "/missing"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);

  auto redirected = get(url("good", "/to-ok"));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(text(redirected->body), "hello application/json");
}

TEST(HttpsWindows, RefusesWhatTheRootsDoNotVouchFor) {
  struct Case {
    std::string url, roots, expected;
  };
  const std::string foreign_root = read_text(kDir / "foreign-root.pem");
  const std::vector<Case> cases = {
      {url("foreign", "/ok"), good_root(), "not trusted"},
      // Signed by the trusted root, for another name.
      {url("wrong-name", "/ok"), good_root(), "secure connection"},
      // Trusting the foreign root instead does not make the good server pass.
      {url("good", "/ok"), foreign_root, "not trusted"},
      {url("good", "/to-http"), good_root(), "not an https URL"},
      {url("good", "/loop"), good_root(), "redirects"},
      {"http://127.0.0.1:1/ok", good_root(), "only https URLs are allowed"},
      {url("good", "/ok"), "no certificate here", "no trusted root certificate"},
  };
  for (const auto& c : cases) {
    auto r = https_get(c.url, "*/*", "pelmora-test", c.roots, 1 << 20, nullptr);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.url << ": " << r.error();
  }
  auto trusted = https_get(url("foreign", "/ok"), "*/*", "pelmora-test", foreign_root, 1 << 20, nullptr);
  EXPECT_TRUE(trusted) << trusted.error();
}

// A peer's certificate is checked when WinHTTP is about to send the request, and a failure
// closes the request there, so that nothing of it is sent. (Wine sends it all the same: its
// WinHttpCloseHandle does not stop a synchronous send from within the callback.)
TEST(HttpsWindows, TheCertificateIsCheckedBeforeTheRequestIsSent) {
  auto r = get(url("foreign", "/ok"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not trusted"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("checked as the request was about to be sent"), std::string::npos) << r.error();
}

TEST(HttpsWindows, BodiesOverTheCapAreRefused) {
  for (const char* path : {"/big", "/big-chunked"}) {
    auto over = get(url("good", path), 4095);
    ASSERT_FALSE(over) << path;
    EXPECT_NE(over.error().find("is too large"), std::string::npos) << over.error();
    auto exact = get(url("good", path), 4096);
    ASSERT_TRUE(exact) << path << ": " << exact.error();
    EXPECT_EQ(exact->body.size(), 4096u);
  }
}

TEST(HttpsWindows, AnAnswerThatTricklesEndsAtTheDeadline) {
  shell::updater::HttpControl control;
  control.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto r = get(url("good", "/trickle"), 1 << 20, nullptr, control);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  shell::updater::StopFlag stop;
  stop.request();
  control = {};
  control.stop = &stop;
  auto stopped = get(url("good", "/trickle"), 1 << 20, nullptr, control);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("was stopped"), std::string::npos) << stopped.error();
}

// With a sink, a 2xx body goes there as it arrives and is not kept in the answer.
TEST(HttpsWindows, ASinkReceivesTheBodyPieceByPiece) {
  std::string received;
  shell::updater::HttpControl control;
  control.sink = [&](std::span<const std::uint8_t> piece) -> shell::Result<void> {
    received.append(piece.begin(), piece.end());
    return {};
  };
  auto r = get(url("good", "/big-chunked"), 1 << 20, nullptr, control);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received, std::string(4096, 'B'));

  control.sink = [](std::span<const std::uint8_t>) -> shell::Result<void> { return shell::err("disk full"); };
  auto failed = get(url("good", "/big"), 1 << 20, nullptr, control);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
}

// The download as the updater makes it: into a file of a private folder as it arrives, then
// verified from that file, in both signature forms.
TEST(HttpsWindows, ADownloadIsWrittenToItsFolderAndVerifiedFromTheFile) {
  const fs::path temp = kDir / "staging";
  fs::create_directories(temp);
  auto staging = shell::updater::Staging::create(temp.string());
  ASSERT_TRUE(staging) << staging.error();
  shell::updater::HttpControl control;
  control.sink = [&](std::span<const std::uint8_t> piece) { return (*staging)->write(piece); };
  auto r = get(url("good", "/payload"), 4 << 20, nullptr, control);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ((*staging)->size(), 1u << 20);
  const std::string key = read_text(kDir / "update.pub");
  for (const char* sig : {"payload.minisig", "payload.legacy.minisig"}) {
    auto v = shell::updater::verify_minisign(shell::updater::signed_data(**staging), read_text(kDir / sig), key);
    EXPECT_TRUE(v) << sig << ": " << v.error();
  }
  ASSERT_TRUE((*staging)->write(std::vector<std::uint8_t>{1}));  // one byte more
  auto tampered =
      shell::updater::verify_minisign(shell::updater::signed_data(**staging), read_text(kDir / "payload.minisig"), key);
  EXPECT_FALSE(tampered);
  staging->reset();
  EXPECT_TRUE(fs::is_empty(temp)) << "the folder was left";
}

TEST(HttpsWindows, ProgressReportsTheLengthAndEveryPiece) {
  std::optional<std::optional<std::uint64_t>> announced;
  std::size_t received = 0;
  HttpProgress progress{[&](std::optional<std::uint64_t> n) { announced = n; }, [&](std::size_t n) { received += n; }};
  auto r = get(url("good", "/big"), 1 << 20, &progress);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(*announced, std::optional<std::uint64_t>(4096));
  EXPECT_EQ(received, 4096u);

  announced.reset();
  auto missing = get(url("good", "/missing"), 1 << 20, &progress);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(announced.has_value()) << "no progress for an answer outside 2xx";
}

}  // namespace
