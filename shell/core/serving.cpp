#include "shell/serving.hpp"

#include <array>
#include <cstring>

#include "shell/args.hpp"

namespace shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Recognises binary formats by their leading bytes; nothing for text.
std::optional<std::string> sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, 0, "wOFF"sv) || starts(b, 0, "wOF2"sv)) return "application/font-woff";
  if (starts(b, 0, "\x00\x01\x00\x00\x00"sv) || starts(b, 0, "OTTO"sv)) return "application/font-sfnt";
  if (starts(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, 0, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts(b, 0, "GIF87a"sv) || starts(b, 0, "GIF89a"sv)) return "image/gif";
  if (starts(b, 0, "RIFF"sv) && starts(b, 8, "WEBP"sv)) return "image/webp";
  if (starts(b, 0, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts(b, 0, "%PDF-"sv)) return "application/pdf";
  if (starts(b, 0, "\0asm"sv)) return "application/wasm";
  if (starts(b, 0, "PK\x03\x04"sv)) return "application/zip";
  return std::nullopt;
}

}  // namespace

std::string request_key(std::string_view url) {
  // Scheme and authority: "scheme://host" up to the path.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find_first_of("/?#") > scheme) {
    url.remove_prefix(scheme + 3);
    url.remove_prefix(std::min(url.find_first_of("/?#"), url.size()));
  }
  url = url.substr(0, url.find_first_of("?#"));
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string path = percent_decode(url);
  std::size_t lead = path.find_first_not_of('/');
  if (lead == std::string::npos) return "/index.html";
  return "/" + path.substr(lead);
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(bytes)) return *sniffed;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [ext, type] : kByExtension)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<ServedFile> serve(const FileTable& files, std::string_view url) {
  const std::string key = request_key(url);
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = files.get(candidate)) {
      std::string type = content_type_for(candidate, *bytes);
      return ServedFile{std::move(candidate), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace shell
