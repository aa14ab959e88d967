// The local origin's serving rules over the fixture table (tests/fixtures/dist) and over the
// table the program embeds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "generated.hpp"
#include "shell/file_table.hpp"
#include "shell/serving.hpp"

namespace pelmora::fixture {
const shell::FileTable& fixture_files();
}

namespace {

std::string fixture_file(const std::string& key) {
  std::ifstream in(std::string(PELMORA_SOURCE_DIR) + "/tests/fixtures/dist" + key, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const shell::Bytes& b) { return {b.begin(), b.end()}; }

struct Route {
  const char* url;
  const char* key;
  const char* type;
};

// Requests the front-end makes, and the ones it must not be surprised by.
const Route kRoutes[] = {
    {"/", "/index.html", "text/html"},
    {"", "/index.html", "text/html"},
    {"pelmora://localhost/", "/index.html", "text/html"},
    {"pelmora://localhost", "/index.html", "text/html"},
    {"/index.html", "/index.html", "text/html"},
    {"/docs", "/docs/index.html", "text/html"},
    {"/docs/", "/docs/index.html", "text/html"},
    {"pelmora://localhost/docs/?from=login#top", "/docs/index.html", "text/html"},
    {"//docs/", "/docs/index.html", "text/html"},
    {"/docs/index.txt?_rsc=x", "/docs/index.txt", "text/plain"},
    {"pelmora://localhost/docs/index.txt?_rsc=1a2b3", "/docs/index.txt", "text/plain"},
    {"/index.txt?_rsc=abc#frag", "/index.txt", "text/plain"},
    {"/404", "/404.html", "text/html"},
    {"/404/", "/404.html", "text/html"},
    {"/404.html", "/404.html", "text/html"},
    {"/404/index.html", "/404/index.html", "text/html"},
    {"/no/such/page", "/index.html", "text/html"},
    {"/docs/unknown", "/index.html", "text/html"},
    {"/%zz", "/index.html", "text/html"},
    {"/logos/DevelopedBy.svg", "/logos/DevelopedBy.svg", "image/svg+xml"},
};

const Route kFixtureOnlyRoutes[] = {
    {"/_next/static/chunks/app/%28auth%29/page-0123456789abcdef.js", "/_next/static/chunks/app/(auth)/page-0123456789abcdef.js",
     "text/javascript"},
    {"/_next/static/chunks/with%20space.js?v=1", "/_next/static/chunks/with space.js", "text/javascript"},
    {"/_next/static/css/0a1b2c3d4e5f6789.css", "/_next/static/css/0a1b2c3d4e5f6789.css", "text/css"},
    {"/_next/static/media/0123456789abcdef-s.p.woff2", "/_next/static/media/0123456789abcdef-s.p.woff2",
     "application/font-woff"},
    {"/_next/static/fixture-build/_buildManifest.js", "/_next/static/fixture-build/_buildManifest.js", "text/javascript"},
    {"/docs/__next.!KGRhc2gp.docs.__PAGE__.txt", "/docs/__next.!KGRhc2gp.docs.__PAGE__.txt", "text/plain"},
    {"/docs/__next.%21KGRhc2gp.docs.__PAGE__.txt", "/docs/__next.!KGRhc2gp.docs.__PAGE__.txt", "text/plain"},
};

TEST(Serving, FixtureRoutesServeTheFileOnDiskWithItsType) {
  const auto& files = pelmora::fixture::fixture_files();
  auto check = [&](const Route& r) {
    SCOPED_TRACE(r.url);
    auto served = shell::serve(files, r.url);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, r.key);
    EXPECT_EQ(served->content_type, r.type);
    EXPECT_EQ(text(served->bytes), fixture_file(r.key));
  };
  for (const Route& r : kRoutes) check(r);
  for (const Route& r : kFixtureOnlyRoutes) check(r);
}

TEST(Serving, StyleSheetIsServedByteForByteAsCss) {
  auto served = shell::serve(pelmora::fixture::fixture_files(), "/_next/static/css/0a1b2c3d4e5f6789.css");
  ASSERT_TRUE(served);
  const std::string disk = fixture_file("/_next/static/css/0a1b2c3d4e5f6789.css");
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(served->bytes, shell::Bytes(disk.begin(), disk.end()));
  EXPECT_EQ(served->content_type, "text/css");
}

TEST(Serving, NotFoundPageUnderBothKeysIsTheSameFile) {
  const auto& files = pelmora::fixture::fixture_files();
  auto a = shell::serve(files, "/404.html"), b = shell::serve(files, "/404/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_NE(shell::serve(files, "/unknown")->bytes, a->bytes);  // unknown paths get the sign-in page
}

// The same rules hold for the table the program carries (the real export, or the fixture before
// the first export): both have the pages, the not-found page and the logo.
TEST(Serving, EmbeddedTableRoutes) {
  const auto& files = pelmora::generated::embedded_files();
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.url);
    auto served = shell::serve(files, r.url);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, r.key);
    EXPECT_EQ(served->content_type, r.type);
    EXPECT_EQ(served->bytes, *files.get(r.key));
  }
  // Every stored script and style sheet is served as itself with its type.
  files.iterate([&](std::string_view key, std::span<const std::uint8_t>) {
    if (!key.ends_with(".js") && !key.ends_with(".css")) return;
    SCOPED_TRACE(std::string(key));
    auto served = shell::serve(files, key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->content_type, key.ends_with(".js") ? "text/javascript" : "text/css");
  });
}

TEST(Serving, RequestKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"///", "/index.html"},
      {"/docs/", "/docs"},
      {"/docs//", "/docs/"},  // only one trailing "/" goes
      {"/a%20b/c%2Fd", "/a b/c/d"},
      {"/a%2", "/a%2"},
      {"/%41%62", "/Ab"},
      {"pelmora://localhost/x/y.txt?_rsc=1#h", "/x/y.txt"},
      {"/x?y=/z", "/x"},
      {"/x#/y", "/x"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(shell::request_key(url), key) << url;
}

TEST(Serving, ContentType) {
  using B = std::vector<std::uint8_t>;
  auto bytes = [](std::string_view s) { return B(s.begin(), s.end()); };
  const B png = bytes(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const struct {
    const char* key;
    B content;
    const char* type;
  } cases[] = {
      {"/logo.svg", png, "image/svg+xml"},  // the name decides for ".svg"
      {"/logo.svg", bytes("<svg/>"), "image/svg+xml"},
      {"/picture.bin", png, "image/png"},
      {"/a.js", png, "image/png"},  // content before extension
      {"/font.woff2", bytes("wOF2\0\1\0\0"), "application/font-woff"},
      {"/font.dat", bytes("wOFF\0\1\0\0"), "application/font-woff"},
      {"/app.js", bytes("console.log(1)"), "text/javascript"},
      {"/site.css", bytes("body{}"), "text/css"},
      {"/page.html", bytes("<!DOCTYPE html>"), "text/html"},
      {"/data.txt", bytes("0:{}"), "text/plain"},
      {"/empty.txt", B{}, "text/plain"},
      {"/blob", bytes("??"), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.key, c.content), c.type) << c.key;
}

TEST(Serving, TableWithoutIndexServesNothing) {
  const shell::EmbeddedFileTable empty{shell::EmbeddedTableData{}};
  EXPECT_FALSE(shell::serve(empty, "/"));
  EXPECT_FALSE(shell::serve(empty, "/docs/"));
}

}  // namespace
