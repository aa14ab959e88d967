// The updater's pure pieces: versions, minisign signatures, release records, zip archives.
#include "../fixtures/updater/support.hpp"
#include "counting_new.hpp"

using namespace shell::updater;
using namespace updater_test;
using shell::Json;

namespace {

TEST(UpdaterVersion, ParsesAndRejects) {
  auto v = parse_version("1.20.3-rc.1+build.5");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
  EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.5");
  EXPECT_EQ(parse_version("1.0.0+build-7.x")->build, (std::vector<std::string>{"build-7", "x"}));

  for (const char* bad : {"", "v1.0.0", "V1.0.0", "0.3", "0.3.1.4", "01.0.0", "1.02.0", "1.0.0-", "1.0.0+", "1.0.0-01", "a.b.c",
                          "1.0.0-al_pha", "1.0.0-a..b", " 1.0.0", "1.0.0 ", "-1.0.0", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterVersion, OrdersByPrecedenceIgnoringBuildMetadata) {
  // Each is lower than the next.
  const char* chain[] = {"0.3.0",        "0.3.1-alpha", "0.3.1-alpha.1", "0.3.1-alpha.beta", "0.3.1-beta",
                         "0.3.1-beta.2", "0.3.1-beta.11", "0.3.1-rc.1",  "0.3.1",            "0.3.2",
                         "0.3.10",       "0.10.0",      "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i)
    for (std::size_t j = i + 1; j < std::size(chain); ++j) {
      auto a = parse_version(chain[i]), b = parse_version(chain[j]);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(compare(*a, *b) < 0) << chain[i] << " < " << chain[j];
      EXPECT_TRUE(compare(*b, *a) > 0) << chain[j] << " > " << chain[i];
    }
  EXPECT_TRUE(parse_version("0.3.1").value() == parse_version("0.3.1").value());
  // A build part never makes a version newer (a feed offering "0.3.1+b.5" to 0.3.1 is no update).
  for (auto [a, b] : {std::pair{"0.3.1+b.5", "0.3.1"}, {"0.3.1+1", "0.3.1+10"}, {"1.0.0-rc.1+x", "1.0.0-rc.1+y"}})
    EXPECT_TRUE(compare(parse_version(a).value(), parse_version(b).value()) == 0) << a << " = " << b;
}

class UpdaterSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("sig"));
    ours_ = new MinisignKey(make_key(*dir_, "ours"));
    other_ = new MinisignKey(make_key(*dir_, "other"));
    write_text(*dir_ / "installer", "#!/bin/sh\necho installed\n");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete ours_;
    delete other_;
  }
  static std::vector<std::uint8_t> data() {
    auto s = read_text(*dir_ / "installer");
    return {s.begin(), s.end()};
  }
  // Replaces line `n` (0-based) of a signature file.
  static std::string with_line(const std::string& sig, int n, const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream in(sig);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines.at(n) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  static std::string line(const std::string& sig, int n) {
    std::istringstream in(sig);
    std::string l;
    for (int i = 0; i <= n; ++i) std::getline(in, l);
    return l;
  }
  // The signature line decoded, edited, and encoded again.
  static std::string edit_sig_line(const std::string& sig, const std::function<void(std::string&)>& edit) {
    auto raw = base64_decode(line(sig, 1));
    EXPECT_TRUE(raw);
    edit(*raw);
    return with_line(sig, 1, b64(*raw));
  }
  static inline fs::path* dir_;
  static inline MinisignKey* ours_;
  static inline MinisignKey* other_;
};

TEST_F(UpdaterSignature, AcceptsPrehashedAndLegacy) {
  auto pre = sign(*ours_, *dir_ / "installer");
  auto legacy = sign(*ours_, *dir_ / "installer", true);
  ASSERT_EQ(base64_decode(line(pre, 1))->substr(0, 2), "ED");
  ASSERT_EQ(base64_decode(line(legacy, 1))->substr(0, 2), "Ed");
  auto d = data();
  auto r1 = verify_minisign(d, pre, ours_->pub_text());
  EXPECT_TRUE(r1) << r1.error();
  auto r2 = verify_minisign(d, legacy, ours_->pub_text());
  EXPECT_TRUE(r2) << r2.error();
  // Windows line ends in both files are accepted.
  auto crlf = [](std::string s) {
    std::string o;
    for (char c : s) o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
  };
  EXPECT_TRUE(verify_minisign(d, crlf(pre), crlf(ours_->pub_text())));
}

TEST_F(UpdaterSignature, RefusesTampering) {
  auto pre = sign(*ours_, *dir_ / "installer");
  auto legacy = sign(*ours_, *dir_ / "installer", true);
  auto other = sign(*other_, *dir_ / "installer");
  auto our_id = base64_decode(line(pre, 1))->substr(2, 8);
  auto d = data();
  auto modified = d;
  modified.back() ^= 1;

  struct Case {
    const char* name;
    std::string sig;
    std::vector<std::uint8_t> data;
    const char* error;
  };
  std::vector<Case> cases = {
      {"modified installer", pre, modified, "verification failed"},
      {"modified installer, legacy", legacy, modified, "verification failed"},
      {"truncated installer", pre, {d.begin(), d.end() - 3}, "verification failed"},
      {"signed by another key", other, d, "does not match"},
      {"another key under our key id", edit_sig_line(other, [&](std::string& r) { r.replace(2, 8, our_id); }), d,
       "verification failed"},
      {"key id changed", edit_sig_line(pre, [](std::string& r) { r[5] ^= 0x40; }), d, "does not match"},
      {"signature byte flipped", edit_sig_line(pre, [](std::string& r) { r[40] ^= 1; }), d, "verification failed"},
      {"prehashed marked legacy", edit_sig_line(pre, [](std::string& r) { r[1] = 'd'; }), d, "verification failed"},
      {"unknown algorithm", edit_sig_line(pre, [](std::string& r) { r[1] = 'X'; }), d, "algorithm"},
      {"trusted comment changed", with_line(pre, 2, "trusted comment: something else"), d, "trusted comment"},
      {"global signature flipped", with_line(pre, 3, b64(std::string(64, 'x'))), d, "trusted comment"},
      {"signature line not Base64", with_line(pre, 1, "not base64!"), d, "does not decode"},
      {"signature line too short", with_line(pre, 1, b64("EDabcdefgh")), d, "does not decode"},
      {"no trusted comment", with_line(pre, 2, "comment: x"), d, "not a minisign signature"},
      {"empty", "", d, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.data, c.sig, ours_->pub_text());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }

  auto bad_key = verify_minisign(d, pre, "untrusted comment: x\nRWQ=\n");
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().find("invalid public key"), std::string::npos);
}

TEST(UpdaterRelease, ReadsRecordsAndPlatformEntries) {
  struct Case {
    const char* name;
    Json record;
    const char* error;  // nullptr: accepted, with the linux entry "L"
  };
  Json linux_entry = {{"url", "https://x/L"}, {"signature", "S"}};
  std::vector<Case> cases = {
      {"full", {{"version", "1.0.0"}, {"notes", "n"}, {"pub_date", "2026-01-02T03:04:05Z"},
                {"platforms", {{"linux-x86_64", linux_entry}, {"windows-x86_64", {{"url", "https://x/W"}, {"signature", "T"}}}}}},
       nullptr},
      {"name in place of version", {{"name", "1.0.0"}, {"platforms", {{"linux-x86_64", linux_entry}}}}, nullptr},
      {"leading v", {{"version", "v1.0.0"}, {"url", "u"}, {"signature", "s"}}, "invalid version"},
      {"url and signature at the top", {{"version", "1.0.0"}, {"url", "https://x/L"}, {"signature", "S"}}, nullptr},
      {"offset date", {{"version", "1.0.0"}, {"pub_date", "2026-01-02T03:04:05.123+01:00"}, {"url", "https://x/L"}, {"signature", "S"}}, nullptr},
      {"not an object", Json::array({1, 2}), "not a JSON object"},
      {"no version", {{"platforms", {{"linux-x86_64", linux_entry}}}}, "no `version`"},
      {"version not a version", {{"version", "latest"}, {"url", "u"}, {"signature", "s"}}, "invalid version"},
      {"version a number", {{"version", 1}, {"url", "u"}, {"signature", "s"}}, "no `version`"},
      {"bad date", {{"version", "1.0.0"}, {"pub_date", "yesterday"}, {"url", "u"}, {"signature", "s"}}, "RFC 3339"},
      {"notes a number", {{"version", "1.0.0"}, {"notes", 3}, {"url", "u"}, {"signature", "s"}}, "`notes`"},
      {"neither platforms nor url", {{"version", "1.0.0"}}, "neither"},
      {"url without signature", {{"version", "1.0.0"}, {"url", "u"}}, "neither"},
      {"platforms a list", {{"version", "1.0.0"}, {"platforms", Json::array()}}, "not an object"},
      {"our entry without signature", {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}}, "no `signature`"},
      {"our entry without url", {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}}, "no `url`"},
      {"our entry not an object", {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", "x"}}}}, "not an object"},
      // Only this platform's entry must be valid.
      {"another platform's entry without url",
       {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", linux_entry}, {"windows-x86_64", {{"signature", "T"}}}}}},
       nullptr},
      {"another platform's entry not an object",
       {{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", 7}, {"linux-x86_64", linux_entry}}}}, nullptr},
  };
  for (const auto& c : cases) {
    // What the check does: the record, then this platform's entry.
    auto r = parse_release(c.record);
    auto e = r ? entry_for(*r, "linux-x86_64") : shell::Result<ReleaseEntry>(shell::err(r.error()));
    if (c.error) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_NE(e.error().find(c.error), std::string::npos) << c.name << ": " << e.error();
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << e.error();
    EXPECT_EQ(r->version.to_string(), "1.0.0") << c.name;
    EXPECT_EQ(e->url, "https://x/L");
    EXPECT_EQ(e->signature, "S");
  }

  auto only_windows = parse_release({{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", linux_entry}}}});
  ASSERT_TRUE(only_windows);
  auto missing = entry_for(*only_windows, "linux-x86_64");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("linux-x86_64"), std::string::npos);
  EXPECT_EQ(platform_key(), "linux-x86_64");
}

TEST(UpdaterRelease, PubDateIsCheckedWithoutRecursion) {
  // 60,000 fraction digits used to recurse once per character in the date check.
  const std::string long_fraction = "2026-01-02T03:04:05." + std::string(60000, '7');
  for (const std::string& good : {std::string("2026-01-02T03:04:05Z"), std::string("2026-12-31t23:59:60z"),
                                  std::string("2026-01-02 03:04:05.5+01:00"), std::string("0000-01-01T00:00:00-23:59"),
                                  long_fraction + "Z", std::string("2024-02-29T10:00:00Z"), std::string("2000-02-29T10:00:00Z"),
                                  std::string("2026-01-31T10:00:00Z"), std::string("2026-04-30T10:00:00Z")})
    EXPECT_TRUE(is_rfc3339(good)) << good.substr(0, 40);
  for (const std::string& bad :
       {std::string(""), std::string("2026-01-02"), std::string("2026-13-02T03:04:05Z"), std::string("2026-01-00T03:04:05Z"),
        std::string("2026-01-32T03:04:05Z"), std::string("2026-01-02T24:04:05Z"), std::string("2026-01-02T03:60:05Z"),
        std::string("2026-01-02T03:04:61Z"), std::string("2026-01-02T03:04:05"), std::string("2026-01-02T03:04:05.Z"),
        std::string("2026-01-02T03:04:05+0100"), std::string("2026-01-02T03:04:05+24:00"), std::string("2026-01-02T03:04:05Zx"),
        std::string("+2026-01-02T03:04:05Z"), std::string("2026-1-02T03:04:05Z"), long_fraction + "x",
        // Days that do not exist in their month.
        std::string("2026-02-31T10:00:00Z"), std::string("2026-02-29T10:00:00Z"), std::string("1900-02-29T10:00:00Z"),
        std::string("2026-04-31T10:00:00Z"), std::string("2026-06-31T10:00:00Z"), std::string("2026-11-31T10:00:00Z")})
    EXPECT_FALSE(is_rfc3339(bad)) << bad.substr(0, 40);
  auto r = parse_release({{"version", "1.0.0"}, {"pub_date", long_fraction}, {"url", "u"}, {"signature", "s"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("RFC 3339"), std::string::npos);
}

TEST(UpdaterZip, ADeclaredSizeCostsNothingUntilTheDataGivesIt) {
  auto dir = make_temp_dir("zipsize");
  std::string script = "#!/bin/sh\n";
  for (int i = 0; i < 100; ++i) script += "echo hi\n";
  write_text(dir / "setup.sh", script);
  sh("cd " + quote(dir.string()) + " && zip -q -9 a.zip setup.sh");
  auto text = read_text(dir / "a.zip");
  fs::remove_all(dir);
  const std::vector<std::uint8_t> zip(text.begin(), text.end());
  // The central directory entry's uncompressed size, found through the end record (no comment).
  auto with_declared_size = [&](std::uint32_t size) {
    auto z = zip;
    const std::size_t eocd = z.size() - 22;
    const std::size_t cd = z[eocd + 16] | z[eocd + 17] << 8 | z[eocd + 18] << 16 | std::size_t(z[eocd + 19]) << 24;
    for (int i = 0; i < 4; ++i) z[cd + 24 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return z;
  };
  ASSERT_TRUE(unzip_first_file(zip));

  counting_new::largest = 0;
  auto under_cap = unzip_first_file(with_declared_size(200u << 20));
  ASSERT_FALSE(under_cap);
  EXPECT_EQ(under_cap.error(), "invalid zip archive: entry does not inflate");
  EXPECT_LT(counting_new::largest.load(), std::size_t(1) << 20);

  auto over_cap = unzip_first_file(with_declared_size(0x4BB00000));  // 1.27 GB
  ASSERT_FALSE(over_cap);
  EXPECT_EQ(over_cap.error(), "invalid zip archive: entry too large");
}

TEST(UpdaterZip, TakesTheFirstFileStoredOrDeflated) {
  auto dir = make_temp_dir("zip");
  std::string payload = "#!/bin/sh\n";
  for (int i = 0; i < 2000; ++i) payload += "echo line " + std::to_string(i) + "\n";
  write_text(dir / "pkg" / "sub" / "setup.sh", payload);
  auto bytes_of = [](const fs::path& p) {
    auto s = read_text(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  for (const char* level : {"-0", "-9"}) {
    fs::remove(dir / "a.zip");
    // A folder entry first, then the file.
    sh("cd " + quote((dir / "pkg").string()) + " && zip -q " + level + " -r ../a.zip sub");
    auto zip = bytes_of(dir / "a.zip");
    ASSERT_TRUE(looks_like_zip(zip));
    auto m = unzip_first_file(zip);
    ASSERT_TRUE(m) << level << ": " << m.error();
    EXPECT_EQ(m->name, "setup.sh");
    EXPECT_EQ(std::string(m->data.begin(), m->data.end()), payload);
  }
  auto zip = bytes_of(dir / "a.zip");
  // Corrupt a byte of the deflated data: the CRC (or inflate) catches it.
  auto broken = zip;
  broken[broken.size() / 3] ^= 0x55;
  EXPECT_FALSE(unzip_first_file(broken));
  EXPECT_FALSE(unzip_first_file(std::vector<std::uint8_t>(zip.begin(), zip.begin() + zip.size() / 2)));
  EXPECT_FALSE(looks_like_zip(bytes_of(dir / "pkg" / "sub" / "setup.sh")));
  fs::remove_all(dir);
}

}  // namespace
