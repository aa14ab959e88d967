// The embedded file table: perfect-hash look-up, decompression, shared bytes, script hashes.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "generated.hpp"
#include "shell/file_table.hpp"

// Counts heap allocations, to show that a look-up makes none.
#include "counting_new.hpp"

namespace pelmora::fixture {
const shell::FileTable& fixture_files();
}

namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(PELMORA_SOURCE_DIR) / "tests/fixtures/dist";

std::map<std::string, std::string> fixture_on_disk() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out["/" + fs::relative(e.path(), kFixture).generic_string()] = s.str();
  }
  return out;
}

std::map<std::string, std::span<const std::uint8_t>> stored(const shell::FileTable& t) {
  std::map<std::string, std::span<const std::uint8_t>> out;
  t.iterate([&](std::string_view k, std::span<const std::uint8_t> s) {
    EXPECT_TRUE(out.emplace(std::string(k), s).second) << "key twice: " << k;
  });
  return out;
}

std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(FileTable, EveryFixtureFileIsStoredUnderItsUrlPath) {
  const auto& table = pelmora::fixture::fixture_files();
  const auto disk = fixture_on_disk();
  const auto keys = stored(table);
  ASSERT_EQ(keys.size(), disk.size());
  for (const auto& [key, content] : disk) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(keys.count(key));
    auto got = table.get(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), content);
    EXPECT_LT(keys.at(key).size(), content.size() + 16);  // stored compressed
  }
}

TEST(FileTable, IdenticalFilesShareStoredBytes) {
  const auto keys = stored(pelmora::fixture::fixture_files());
  EXPECT_EQ(keys.at("/404.html").data(), keys.at("/404/index.html").data());
  EXPECT_NE(keys.at("/index.html").data(), keys.at("/docs/index.html").data());
}

TEST(FileTable, UnknownKeysAreMissed) {
  for (const shell::FileTable* t : {&pelmora::fixture::fixture_files(), &pelmora::generated::embedded_files()}) {
    for (const char* key : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/docs", "/docs/",
                            "//index.html", "/no/such/file.js", "/404"}) {
      EXPECT_FALSE(t->get(key)) << key;
    }
  }
}

// The table the program carries: every key it iterates decompresses and is found again.
TEST(FileTable, EmbeddedTableIsConsistent) {
  const auto& table = pelmora::generated::embedded_files();
  const auto keys = stored(table);
  ASSERT_TRUE(keys.count("/index.html"));
  std::size_t scripts = 0;
  for (const auto& [key, bytes] : keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("/"));
    EXPECT_TRUE(table.get(key));
    scripts += key.ends_with(".js");
  }
  EXPECT_EQ(table.script_hashes("/index.html").size(), scripts);
}

TEST(FileTable, ScriptHashesAreSha256SourceExpressionsOfTheScripts) {
  std::set<std::string> expected;
  for (const auto& [key, content] : fixture_on_disk()) {
    if (!key.ends_with(".js")) continue;
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    expected.insert("'sha256-" + std::string(b64) + "'");
  }
  ASSERT_EQ(expected.size(), 4u);
  const auto hashes = pelmora::fixture::fixture_files().script_hashes("/index.html");
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  EXPECT_EQ(hashes.size(), expected.size());
  // No page carries inline-script hashes: every page gets the same list.
  EXPECT_EQ(pelmora::fixture::fixture_files().script_hashes("/docs/index.html"), hashes);
  for (const auto& h : hashes) EXPECT_TRUE(std::regex_match(h, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << h;
}

TEST(FileTable, BytesThatDoNotDecompressAreNotFound) {
  const std::string good = brotli("hello, table");
  const std::string garbage = "\xff\xfe\xfd not brotli at all";
  const std::string truncated = brotli(std::string(4000, 'x') + "tail").substr(0, 5);
  const std::string trailing = good + "junk";
  const struct {
    const char* key;
    std::string stored;
    std::size_t plain_size;
    bool found;
  } cases[] = {
      {"/good", good, 12, true},
      {"/garbage", garbage, 12, false},
      {"/truncated", truncated, 4004, false},
      {"/longer-than-recorded", good, 11, false},
      {"/shorter-than-recorded", good, 13, false},
      {"/trailing-bytes", trailing, 12, false},
      {"/empty-stream", "", 0, false},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) keys.push_back(c.key);
  auto layout = shell::phf_build(keys);
  ASSERT_TRUE(layout);
  std::vector<shell::EmbeddedEntry> entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    entries[layout->slot_of[i]] = {cases[i].key, reinterpret_cast<const std::uint8_t*>(cases[i].stored.data()),
                                   cases[i].stored.size(), cases[i].plain_size};
  const shell::EmbeddedFileTable table{shell::EmbeddedTableData{layout->seed, layout->disps, entries, {}}};
  for (const auto& c : cases) {
    auto got = table.get(c.key);
    EXPECT_EQ(got.has_value(), c.found) << c.key;
    if (got && c.found) {
      EXPECT_EQ(std::string(got->begin(), got->end()), "hello, table");
    }
  }
}

TEST(FileTable, PerfectHashGivesEveryKeyItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 7u, 35u, 500u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/_next/static/chunks/" + std::to_string(i * 7919) + ".js");
    auto layout = shell::phf_build(keys);
    ASSERT_TRUE(layout) << n;
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const auto slot = shell::phf_slot(shell::phf_hash(keys[i], layout->seed), layout->disps, n);
      EXPECT_EQ(slot, layout->slot_of[i]);
      slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(FileTable, LookUpDoesNotAllocate) {
  std::vector<std::string> keys;
  for (int i = 0; i < 35; ++i) keys.push_back("/_next/static/chunks/" + std::to_string(i) + ".js");
  auto layout = shell::phf_build(keys);
  ASSERT_TRUE(layout);
  std::vector<shell::EmbeddedEntry> entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) entries[layout->slot_of[i]] = {keys[i], nullptr, 0, 0};
  const shell::EmbeddedFileTable table{shell::EmbeddedTableData{layout->seed, layout->disps, entries, {}}};
  const std::size_t before = counting_new::allocations;
  std::size_t found = 0;
  for (const auto& k : keys) found += table.find(k) != nullptr;
  found += table.find("/_next/static/chunks/missing.js") != nullptr;
  EXPECT_EQ(counting_new::allocations, before);
  EXPECT_EQ(found, keys.size());
  const auto copy = std::make_unique<std::string>(keys[0]);  // the counter does count
  EXPECT_GT(counting_new::allocations, before);
}

TEST(FileTable, EmptyTableFindsNothing) {
  const shell::EmbeddedFileTable empty{shell::EmbeddedTableData{}};
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_TRUE(empty.script_hashes("/index.html").empty());
  std::size_t n = 0;
  empty.iterate([&](std::string_view, std::span<const std::uint8_t>) { ++n; });
  EXPECT_EQ(n, 0u);
}

}  // namespace
