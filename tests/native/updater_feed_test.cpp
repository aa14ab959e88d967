// The updater service against a local HTTPS feed: check, download, verify, hand over.
#include <sys/stat.h>

#include "../../shell/services/updater/installer.hpp"
#include "../fixtures/updater/support.hpp"
#include "shell/resources.hpp"

using namespace updater_test;
using shell::Json;

namespace {

constexpr const char* kFeedPath = "/varlune/qmtr-releases/raw/branch/main/latest.json";

class UpdaterFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ = new fs::path(make_temp_dir("feed"));
    ours_ = new MinisignKey(make_key(*dir_, "ours"));
    other_ = new MinisignKey(make_key(*dir_, "other"));
    good_tls_ = new Tls(make_tls(*dir_, "good"));
    foreign_tls_ = new Tls(make_tls(*dir_, "foreign"));
    feed_ = new FeedServer(*dir_ / "www", *good_tls_);
    foreign_ = new FeedServer(*dir_ / "www-foreign", *foreign_tls_);
    // Were the system's default trust store consulted, the foreign root would pass.
    setenv("SSL_CERT_FILE", foreign_tls_->root_pem.c_str(), 1);
    setenv("SSL_CERT_DIR", (*dir_ / "no-such-dir").c_str(), 1);
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    installer_ = read_text(fs::path(PELMORA_SOURCE_DIR) / "tests/fixtures/updater/installer.sh");
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete foreign_;
    fs::remove_all(*dir_);
    for (auto* p : {ours_, other_}) delete p;
    for (auto* p : {good_tls_, foreign_tls_}) delete p;
    delete dir_;
  }

  void SetUp() override {
    work_ = make_temp_dir("work");
    marker_ = work_ / "marker";
    setenv("UPDATER_TEST_MARKER", marker_.c_str(), 1);
    fs::create_directories(work_ / "temp");
  }
  void TearDown() override { fs::remove_all(work_); }

  std::unique_ptr<shell::Service> service(std::optional<std::string> endpoint = std::nullopt, bool compiled_roots = false,
                                          const std::function<void(shell::UpdaterOptions&)>& tweak = {}) {
    shell::UpdaterOptions o;
    if (!compiled_roots) o.root_certificates = read_text(good_tls_->root_pem);
    o.temp_dir = (work_ / "temp").string();
    o.lock_dir = (work_ / "data").string();
    if (tweak) tweak(o);
    auto s = shell::make_updater_service(std::move(o));
    Json settings = {{"active", true},
                     {"endpoints", {endpoint.value_or(feed_->url(kFeedPath))}},
                     {"pubkey", b64(ours_->pub_text())}};
    auto r = s->init(host_, settings);
    EXPECT_TRUE(r) << r.error();
    return s;
  }

  // Puts an installer on the feed and returns its signature (Base64 of the .minisig text).
  std::string publish(const std::string& name, const std::string& bytes, const MinisignKey& key, bool legacy = false) {
    fs::path f = work_ / name;
    write_text(f, bytes);
    auto sig = sign(key, f, legacy);
    feed_->answer("/dl/" + name, 200, bytes, "application/octet-stream");
    return b64(sig);
  }
  Json record(const std::string& version, const std::string& url, const std::string& sig) {
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"windows-x86_64", {{"url", "https://127.0.0.1/x.exe"}, {"signature", "AAAA"}}},
                           {"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
  }
  void serve_record(const Json& r) { feed_->answer(kFeedPath, 200, r.dump()); }

  bool nothing_started() const { return fs::is_empty(work_ / "temp") && !fs::exists(marker_); }

  static inline fs::path* dir_;
  static inline MinisignKey *ours_, *other_;
  static inline Tls *good_tls_, *foreign_tls_;
  static inline FeedServer *feed_, *foreign_;
  static inline std::string installer_;
  FakeHost host_;
  fs::path work_, marker_;
};

TEST_F(UpdaterFeed, NoUpdateFor204SameOrOlderVersion) {
  auto s = service();
  struct Case {
    const char* name;
    int status;
    Json body;
  };
  std::vector<Case> cases = {
      {"204", 204, nullptr},
      {"same version", 200, record("0.3.1", "https://x/i", "AAAA")},
      {"older version", 200, record("0.3.0", "https://x/i", "AAAA")},
      {"pre-release of ours", 200, record("0.3.1-rc.2", "https://x/i", "AAAA")},
      {"older, without our platform", 200, {{"version", "0.2.9"}, {"platforms", Json::object()}}},
      {"ours with a build part", 200, record("0.3.1+b.5", "https://x/i", "AAAA")},
  };
  for (const auto& c : cases) {
    feed_->answer(kFeedPath, c.status, c.status == 204 ? "" : c.body.dump());
    auto r = wait(call(*s, "check", Json::object()));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(r.value.is_null()) << c.name;
  }
}

TEST_F(UpdaterFeed, CheckAnswersTheUpdateHandle) {
  auto s = service();
  Json r = record("0.4.0-beta.1+linux", "https://127.0.0.1/i.sh", "AAAA");
  serve_record(r);
  auto a = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.value["rid"].is_number_unsigned());
  EXPECT_EQ(a.value["currentVersion"], "0.3.1");
  EXPECT_EQ(a.value["version"], "0.4.0-beta.1+linux");
  EXPECT_EQ(a.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(a.value["body"], "Fixes");
  EXPECT_EQ(a.value["rawJson"], r);

  // `name` in place of `version`, `url` and `signature` at the top level.
  serve_record({{"name", "0.3.2+2"}, {"url", "https://127.0.0.1/i.sh"}, {"signature", "AAAA"}});
  auto b = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value["version"], "0.3.2+2");
  EXPECT_TRUE(b.value["date"].is_null());
  EXPECT_TRUE(b.value["body"].is_null());
  EXPECT_NE(b.value["rid"], a.value["rid"]);
}

// The handle is one of the resources every service shares: another service's resource never gets
// its id, and closing it through the resources service ends it.
TEST_F(UpdaterFeed, TheHandleIsASharedResource) {
  struct OpenThing final : shell::Resource {};
  auto s = service();
  serve_record(record("0.4.0", "https://127.0.0.1/i.sh", "AAAA"));
  auto before = shell::ResourceTable::global().add(std::make_shared<OpenThing>());
  ASSERT_TRUE(before.ok());
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  const auto rid = h.value["rid"].get<std::uint32_t>();
  EXPECT_NE(rid, *before);

  auto other = wait(call(*s, "download", {{"rid", *before}, {"onEvent", "__CHANNEL__:1"}}));
  EXPECT_EQ(other.error(), "resource id " + std::to_string(*before) + " is invalid");
  ASSERT_TRUE(shell::ResourceTable::global().close(rid));
  auto closed = wait(call(*s, "download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}));
  EXPECT_EQ(closed.error(), "resource id " + std::to_string(rid) + " is invalid");
  EXPECT_TRUE(shell::ResourceTable::global().close(*before));
}

TEST_F(UpdaterFeed, CheckFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // returns the endpoint
    bool compiled_roots;
    const char* error;
  };
  auto feed = [] { return feed_->url(kFeedPath); };
  std::vector<Case> cases = {
      {"status 404", [&] { feed_->answer(kFeedPath, 404, "{}"); return feed(); }, false, "status 404"},
      {"status 500", [&] { feed_->answer(kFeedPath, 500, "oops", "text/plain"); return feed(); }, false, "status 500"},
      {"not JSON", [&] { feed_->answer(kFeedPath, 200, "<html>", "text/html"); return feed(); }, false, "not valid JSON"},
      {"empty 200", [&] { feed_->answer(kFeedPath, 200, ""); return feed(); }, false, "not valid JSON"},
      {"not a record", [&] { feed_->answer(kFeedPath, 200, R"({"hello":1})"); return feed(); }, false, "no `version`"},
      {"a value nested 200,000 deep",
       [&] {
         feed_->answer(kFeedPath, 200,
                       R"({"version":"0.4.0","url":"https://x","signature":"s","x":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}");
         return feed();
       },
       false, "nested more than 128 levels deep"},
      {"pub_date of 60,000 characters",
       [&] {
         Json r = record("0.4.0", "https://x", "s");
         r["pub_date"] = "2026-12-01T10:00:00." + std::string(60000, '1');
         serve_record(r);
         return feed();
       },
       false, "RFC 3339"},
      {"newer without our platform",
       [&] {
         serve_record({{"version", "0.4.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}});
         return feed();
       },
       false, "linux-x86_64"},
      {"http endpoint", [&] { return "http://127.0.0.1:1" + std::string(kFeedPath); }, false, "only https"},
      {"other scheme", [&] { return "file:///etc/passwd"; }, false, "only https"},
      {"certificate under a foreign root", [&] {
         foreign_->answer(kFeedPath, 200, record("0.4.0", "https://x", "s").dump());
         return foreign_->url(kFeedPath);
       }, false, "certificate"},
      {"test root not among the compiled-in roots", [&] { serve_record(record("0.4.0", "https://x", "s")); return feed(); },
       true, "certificate"},
      {"no answer", [&] { return "https://127.0.0.1:9" + std::string(kFeedPath); }, false, "failed"},
  };
  for (const auto& c : cases) {
    auto endpoint = c.arrange();
    auto s = service(endpoint, c.compiled_roots);
    auto r = wait(call(*s, "check", Json::object()));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST_F(UpdaterFeed, DownloadStreamsProgressAndKeepsTheVerifiedBytes) {
  auto s = service();
  std::string big = installer_ + "# " + std::string(300000, 'x') + "\n";
  serve_record(record("0.4.0", feed_->url("/dl/big.sh"), publish("big.sh", big, *ours_)));
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  auto d = wait(call(*s, "download", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:7"}}));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d.value.is_null());

  auto msgs = host_.messages();
  ASSERT_GE(msgs.size(), 3u);
  for (auto& [id, m] : msgs) EXPECT_EQ(id, 7u);
  EXPECT_EQ(msgs.front().second, Json({{"event", "Started"}, {"data", {{"contentLength", big.size()}}}}));
  EXPECT_EQ(msgs.back().second, Json({{"event", "Finished"}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].second["event"], "Progress");
    total += msgs[i].second["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, big.size());
  EXPECT_FALSE(fs::exists(marker_));

  // Bad arguments are refused before anything is fetched.
  for (Json args : {Json::object(), Json{{"rid", 999}, {"onEvent", "__CHANNEL__:1"}}, Json{{"rid", h.value["rid"]}},
                    Json{{"rid", h.value["rid"]}, {"onEvent", "channel 1"}}, Json{{"rid", "1"}, {"onEvent", "__CHANNEL__:1"}}}) {
    auto r = wait(call(*s, "download_and_install", args));
    EXPECT_FALSE(r.ok()) << args.dump();
  }
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UpdaterFeed, TamperedReleasesAreRefusedWithNothingStarted) {
  auto sig_line_edit = [](const std::string& sig_b64, const std::function<void(std::string&)>& edit) {
    auto text = shell::updater::base64_decode(sig_b64).value();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto raw = shell::updater::base64_decode(lines[1]).value();
    edit(raw);
    lines[1] = b64(raw);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return b64(out);
  };
  struct Case {
    const char* name;
    std::function<Json()> arrange;  // returns the release record
    const char* error;
  };
  std::vector<Case> cases = {
      {"signed by another key", [&] { return record("0.4.0", feed_->url("/dl/a.sh"), publish("a.sh", installer_, *other_)); },
       "does not match"},
      {"another key under our key id", [&] {
         auto pub = ours_->pub_text();
         auto key_line = pub.substr(pub.find('\n') + 1);
         std::string our_id = shell::updater::base64_decode(key_line)->substr(2, 8);
         auto theirs = publish("b.sh", installer_, *other_);
         return record("0.4.0", feed_->url("/dl/b.sh"), sig_line_edit(theirs, [&](std::string& r) { r.replace(2, 8, our_id); }));
       }, "verification failed"},
      {"corrupted signature", [&] {
         auto sig = publish("c.sh", installer_, *ours_);
         return record("0.4.0", feed_->url("/dl/c.sh"), sig_line_edit(sig, [](std::string& r) { r[30] ^= 4; }));
       }, "verification failed"},
      {"key id mismatch", [&] {
         auto sig = publish("d.sh", installer_, *ours_);
         return record("0.4.0", feed_->url("/dl/d.sh"), sig_line_edit(sig, [](std::string& r) { r[2] ^= 1; }));
       }, "does not match"},
      {"signature not Base64", [&] { publish("e.sh", installer_, *ours_); return record("0.4.0", feed_->url("/dl/e.sh"), "%%%"); },
       "not Base64"},
      {"modified installer", [&] {
         auto sig = publish("f.sh", installer_, *ours_);
         feed_->answer("/dl/f.sh", 200, installer_ + "rm -rf \"$HOME\"\n", "application/octet-stream");
         return record("0.4.0", feed_->url("/dl/f.sh"), sig);
       }, "verification failed"},
      {"truncated download", [&] {
         auto sig = publish("g.sh", installer_, *ours_);
         feed_->answer("/dl/g.sh", 200, installer_.substr(0, 20), "application/octet-stream", installer_.size());
         return record("0.4.0", feed_->url("/dl/g.sh"), sig);
       }, "failed"},
      {"truncated installer", [&] {
         auto sig = publish("h.sh", installer_, *ours_);
         feed_->answer("/dl/h.sh", 200, installer_.substr(0, 20), "application/octet-stream");
         return record("0.4.0", feed_->url("/dl/h.sh"), sig);
       }, "verification failed"},
      {"http download URL", [&] {
         auto sig = publish("i.sh", installer_, *ours_);
         auto url = feed_->url("/dl/i.sh");
         return record("0.4.0", "http" + url.substr(5), sig);
       }, "only https"},
      {"download under a foreign root", [&] {
         auto sig = publish("j.sh", installer_, *ours_);
         foreign_->answer("/dl/j.sh", 200, installer_, "application/octet-stream");
         return record("0.4.0", foreign_->url("/dl/j.sh"), sig);
       }, "certificate"},
      {"download status 404", [&] {
         auto sig = publish("k.sh", installer_, *ours_);
         feed_->answer("/dl/k.sh", 404, "missing", "text/plain");
         return record("0.4.0", feed_->url("/dl/k.sh"), sig);
       }, "status 404"},
      {"signed but not startable", [&] {
         return record("0.4.0", feed_->url("/dl/l.txt"), publish("l.txt", "just text\n", *ours_));
       }, "neither an executable nor a script"},
  };
  for (const auto& c : cases) {
    auto s = service();
    serve_record(c.arrange());
    auto h = wait(call(*s, "check", Json::object()));
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error();
    auto r = wait(call(*s, "download_and_install", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:3"}}));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(nothing_started()) << c.name;
  }
}

TEST_F(UpdaterFeed, ADeclaredLengthOverTheCapIsRefusedBeforeTheBody) {
  auto s = service();
  auto sig = publish("huge.sh", installer_, *ours_);
  feed_->answer("/dl/huge.sh", 200, installer_, "application/octet-stream", (std::size_t(256) << 20) + 1);
  serve_record(record("0.4.0", feed_->url("/dl/huge.sh"), sig));
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  auto r = wait(call(*s, "download", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:4"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is too large"), std::string::npos) << r.error();
  EXPECT_TRUE(host_.messages().empty()) << "a body was read";
}

// Runs check and download_and_install in a forked child: code 0 when the program ends (the
// installer started), 3 with the answer on stderr when the call answers.
void install_in_child(shell::Service& s, FakeHost& host) {
  host.exit_allowed = true;
  auto h = wait(call(s, "check", Json::object()));
  if (!h.ok() || h.value.is_null()) {
    std::fprintf(stderr, "check: %s\n", h.value.dump().c_str());
    std::_Exit(2);
  }
  auto r = call(s, "download_and_install", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:1"}});
  auto st = r.wait_for(std::chrono::seconds(30));
  if (st == std::future_status::ready) std::fprintf(stderr, "download_and_install: %s\n", r.get().value.dump().c_str());
  std::_Exit(3);
}

std::vector<std::string> wait_for_marker(const fs::path& marker) {
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  std::istringstream in(read_text(marker));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(UpdaterFeed, VerifiedInstallerStartsWithUpdateAndTheArgumentsThenTheProgramEnds) {
  struct Case {
    const char* name;
    bool legacy;
    bool zipped;
  };
  for (Case c : {Case{"prehashed script", false, false}, Case{"legacy signature, zipped", true, false},
                 Case{"zipped script", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    std::string url;
    std::string sig;
    if (c.zipped) {
      fs::path pkg = work_ / "pkg";
      write_text(pkg / "pelmora-setup.sh", installer_);
      sh("chmod -x " + quote((pkg / "pelmora-setup.sh").string()) + " && cd " + quote(pkg.string()) +
         " && zip -q ../setup.zip pelmora-setup.sh");
      sig = publish("setup.zip", read_text(work_ / "setup.zip"), *ours_, c.legacy);
      url = feed_->url("/dl/setup.zip");
    } else {
      sig = publish("pelmora-setup.sh", installer_, *ours_, c.legacy);
      url = feed_->url("/dl/pelmora-setup.sh");
    }
    serve_record(record("0.3.2", url, sig));
    auto s = service();
    EXPECT_EXIT(install_in_child(*s, host_), ::testing::ExitedWithCode(0), "");

    auto lines = wait_for_marker(marker_);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "--update");
    EXPECT_EQ(lines[2], "--flag");
    EXPECT_EQ(lines[3], "two words");
    // It ran in a fresh private folder inside the temporary folder, which holds it.
    fs::path ran = lines[0];
    EXPECT_TRUE(fs::exists(ran / "pelmora-setup.sh"));
    EXPECT_EQ(fs::canonical(ran.parent_path()), fs::canonical(work_ / "temp"));
    struct stat st {};
    ASSERT_EQ(stat(ran.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(work_ / "temp");
    fs::create_directories(work_ / "temp");
  }
}

// Another user who can write the temporary folder swaps the installer's folder for one of their
// own between the write and the start: the installer that starts is still the verified one.
TEST_F(UpdaterFeed, SwappingTheFolderBeforeTheStartCannotRedirectIt) {
  serve_record(record("0.3.2", feed_->url("/dl/pelmora-setup.sh"), publish("pelmora-setup.sh", installer_, *ours_)));
  const fs::path theirs = work_ / "their-program-ran";
  auto s = service(std::nullopt, false, [&](shell::UpdaterOptions& o) {
    o.before_start = [theirs](const std::string& folder) {
      fs::rename(folder, folder + ".away");
      fs::create_directory(folder);
      write_text(fs::path(folder) / "pelmora-setup.sh", "#!/bin/sh\ntouch '" + theirs.string() + "'\n");
      fs::permissions(fs::path(folder) / "pelmora-setup.sh", fs::perms::owner_all);
    };
  });
  EXPECT_EXIT(install_in_child(*s, host_), ::testing::ExitedWithCode(0), "");
  auto lines = wait_for_marker(marker_);
  ASSERT_FALSE(lines.empty()) << "the verified installer did not run";
  EXPECT_EQ(lines[1], "--update");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(theirs)) << "the swapped-in program ran";
}

TEST_F(UpdaterFeed, ATemporaryFolderThatOthersCouldChangeIsRefused) {
  serve_record(record("0.3.2", feed_->url("/dl/pelmora-setup.sh"), publish("pelmora-setup.sh", installer_, *ours_)));
  struct Case {
    const char* name;
    fs::perms mode;
    uid_t owner;
    const char* refusal;  // nullptr: the installer starts
  };
  const uid_t me = geteuid(), someone = me == 0 ? 65534 : me;
  std::vector<Case> cases = {
      {"others may write, no sticky bit", fs::perms(0777), me, "other users can change it"},
      {"the group may write, no sticky bit", fs::perms(0770), me, "other users can change it"},
      {"shared with the sticky bit, as /tmp", fs::perms(01777), me, nullptr},
      {"private", fs::perms(0700), me, nullptr},
  };
  if (someone != me) cases.push_back({"owned by another user", fs::perms(0755), someone, "is not the user's"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    const fs::path temp = work_ / "temp";
    fs::remove_all(temp);
    fs::create_directories(temp);
    fs::permissions(temp, c.mode);
    ASSERT_EQ(chown(temp.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto s = service();
    if (c.refusal) {
      EXPECT_EXIT(install_in_child(*s, host_), ::testing::ExitedWithCode(3), c.refusal);
      EXPECT_TRUE(nothing_started());
    } else {
      EXPECT_EXIT(install_in_child(*s, host_), ::testing::ExitedWithCode(0), "");
      EXPECT_FALSE(wait_for_marker(marker_).empty());
    }
  }
}

// Writes the outcome of a failed start to stderr and ends with 7 when all of it holds: the call
// answered the error, nothing is left in the temporary folder, and this version is not offered
// again in this run (no second download).
void failed_start_in_child(shell::Service& s, FakeHost& host, const fs::path& temp) {
  host.exit_allowed = true;
  auto h = wait(call(s, "check", Json::object()));
  if (!h.ok() || h.value.is_null()) std::_Exit(2);
  auto r = call(s, "download_and_install", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:1"}});
  if (r.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(3);
  auto answer = r.get();
  std::fprintf(stderr, "first: %s\n", answer.value.dump().c_str());
  if (answer.ok()) std::_Exit(4);
  if (!fs::is_empty(temp)) {
    std::fprintf(stderr, "left in the temporary folder: %s\n", fs::directory_iterator(temp)->path().c_str());
    std::_Exit(5);
  }
  auto again = wait(call(s, "check", Json::object()));
  std::fprintf(stderr, "again: %s\n", again.value.dump().c_str());
  if (again.ok()) std::_Exit(6);
  std::_Exit(7);
}

TEST_F(UpdaterFeed, AnInstallerThatCannotStartAnswersTheErrorAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a script whose interpreter does not exist", "#!/nonexistent/interpreter\n"},
      {"a program this machine cannot run", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(120, '\xee')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_record(record("0.3.2", feed_->url("/dl/broken"), publish("broken", c.bytes, *ours_)));
    auto s = service();
    EXPECT_EXIT(failed_start_in_child(*s, host_, work_ / "temp"), ::testing::ExitedWithCode(7),
                "first: \"[^\n]*cannot start[^\n]*\nagain: \"[^\n]*0\\.3\\.2[^\n]*could not be started");
  }
}

class UpdaterSlowFeed : public UpdaterFeed {
 protected:
  void SetUp() override {
    UpdaterFeed::SetUp();
    slow_ = std::make_unique<SlowServer>(work_ / "slow", *good_tls_);
  }
  void TearDown() override {
    slow_.reset();
    UpdaterFeed::TearDown();
  }
  // Publishes an installer of `size` bytes that the slow server sends with a pause halfway.
  Json slow_release(std::size_t size, int pause_ms) {
    std::string bytes = installer_ + "# " + std::string(size - installer_.size() - 3, 'x') + "\n";
    write_text(work_ / "slow" / "pelmora-setup.sh", bytes);
    auto sig = b64(sign(*ours_, work_ / "slow" / "pelmora-setup.sh"));
    return record("0.3.2", slow_->url("/pause/pelmora-setup.sh?ms=" + std::to_string(pause_ms)), sig);
  }
  std::unique_ptr<SlowServer> slow_;
};

TEST_F(UpdaterSlowFeed, ACheckAndADownloadEndAtTheirLimits) {
  using namespace std::chrono_literals;
  auto limited = [](shell::UpdaterOptions& o) {
    o.check_timeout = 2s;
    o.download_timeout = 2s;
  };
  auto s = service(slow_->url("/trickle?s=50"), false, limited);
  auto check = call(*s, "check", Json::object());
  ASSERT_EQ(check.wait_for(20s), std::future_status::ready) << "the check did not end at its limit";
  auto c = check.get();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("timed out"), std::string::npos) << c.error();

  serve_record(record("0.3.2", slow_->url("/trickle?s=50"), "AAAA"));
  auto d = service(std::nullopt, false, limited);
  auto h = wait(call(*d, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  auto download = call(*d, "download", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:2"}});
  ASSERT_EQ(download.wait_for(20s), std::future_status::ready) << "the download did not end at its limit";
  auto r = download.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_TRUE(nothing_started());
}

TEST_F(UpdaterSlowFeed, ANewCheckReplacesOneStillRunning) {
  using namespace std::chrono_literals;
  auto s = service(slow_->url("/trickle?s=3"), false);
  auto first = call(*s, "check", Json::object());
  ASSERT_TRUE(slow_->wait_for_requests(1));
  auto second = call(*s, "check", Json::object());
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the first check still runs";
  auto a = first.get();
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find("replaced by a newer check"), std::string::npos) << a.error();
  // The second one runs to its own end: the feed's answer is no record.
  auto b = wait(std::move(second));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().find("not valid JSON"), std::string::npos) << b.error();
}

// The body goes to a file in the installer's private folder as it arrives; the folder goes when
// the update is closed.
TEST_F(UpdaterSlowFeed, TheDownloadIsWrittenToThePrivateFolderAsItArrives) {
  serve_record(slow_release(4 << 20, 3000));
  auto s = service();
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  auto download = call(*s, "download", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:2"}});
  ASSERT_TRUE(slow_->wait_for_requests(1));
  std::uintmax_t written = 0;
  for (int i = 0; i < 100 && written < (2u << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = 0;
    for (const auto& folder : fs::directory_iterator(work_ / "temp")) {
      struct stat st {};
      ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (const auto& f : fs::directory_iterator(folder)) written += f.file_size();
    }
  }
  EXPECT_GE(written, 2u << 20) << "the first half is not in the installer's folder during the pause";
  auto d = wait(std::move(download));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_FALSE(fs::is_empty(work_ / "temp"));
  ASSERT_TRUE(shell::ResourceTable::global().close(h.value["rid"].get<std::uint32_t>()));
  // The download's thread lets go of the update right after its answer.
  for (int i = 0; i < 100 && !fs::is_empty(work_ / "temp"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::is_empty(work_ / "temp"));
}

TEST_F(UpdaterSlowFeed, OneDownloadAtATimeForAnUpdate) {
  serve_record(slow_release(1 << 20, 2000));
  auto s = service();
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  Json args = {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:2"}};
  auto first = call(*s, "download", args);
  ASSERT_TRUE(slow_->wait_for_requests(1));
  auto second = wait(call(*s, "download", args));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("already being downloaded"), std::string::npos) << second.error();
  auto a = wait(std::move(first));
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(slow_->requests().size(), 1u);
}

// Two instances of the program share the user's lock file: while one downloads, the other skips
// the update for the rest of its run.
TEST_F(UpdaterSlowFeed, OneInstanceUpdatesTheOtherSkips) {
  serve_record(slow_release(1 << 20, 2000));
  auto one = service();
  auto other = service();
  auto h1 = wait(call(*one, "check", Json::object()));
  auto h2 = wait(call(*other, "check", Json::object()));
  ASSERT_TRUE(h1.ok() && h2.ok()) << h1.error() << h2.error();
  auto downloading = call(*one, "download", {{"rid", h1.value["rid"]}, {"onEvent", "__CHANNEL__:2"}});
  ASSERT_TRUE(slow_->wait_for_requests(1));
  auto skipped = wait(call(*other, "download_and_install", {{"rid", h2.value["rid"]}, {"onEvent", "__CHANNEL__:3"}}));
  ASSERT_FALSE(skipped.ok());
  EXPECT_NE(skipped.error().find("another instance"), std::string::npos) << skipped.error();
  auto again = wait(call(*other, "check", Json::object()));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("another instance"), std::string::npos) << again.error();
  auto d = wait(std::move(downloading));
  EXPECT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(slow_->requests().size(), 1u) << "the second instance downloaded too";
  EXPECT_FALSE(fs::exists(marker_));
}

// The lock is the user's, not the process's: while another process holds it, nothing is
// downloaded.
TEST_F(UpdaterFeed, AnotherProcessHoldingTheLockMeansNoUpdate) {
  serve_record(record("0.3.2", feed_->url("/dl/pelmora-setup.sh"), publish("pelmora-setup.sh", installer_, *ours_)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto lock = shell::updater::InstanceLock::try_acquire((work_ / "data").string());
    char ok = lock.ok() && *lock ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto s = service();
  auto h = wait(call(*s, "check", Json::object()));
  ASSERT_TRUE(h.ok()) << h.error();
  auto r = wait(call(*s, "download_and_install", {{"rid", h.value["rid"]}, {"onEvent", "__CHANNEL__:1"}}));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("another instance"), std::string::npos) << r.error();
  EXPECT_TRUE(nothing_started());
}

}  // namespace
