// The check that a byte string can be a DOCX before any converter sees it.
#include <cstdint>
#include <string>
#include <string_view>

#include "conversion/word.hpp"

namespace pelmora {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEntrySize = 46;
constexpr std::string_view kMainPart = "word/document.xml";

std::uint32_t u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::string refusal(std::string_view reason) {
  return std::string(kConversionFailed) + "o documento recebido não é um DOCX (" + std::string(reason) + ").";
}

}  // namespace

std::string docx_refusal(const shell::Bytes& d) {
  const std::string not_zip = refusal("não é um arquivo ZIP");
  if (d.size() < kEndSize) return not_zip;
  // The end record sits at the end, after a comment of at most 65535 bytes.
  const std::size_t lowest = d.size() > kEndSize + 0xFFFF ? d.size() - kEndSize - 0xFFFF : 0;
  std::size_t end = d.size() - kEndSize + 1;
  do {
    --end;
  } while (end > lowest && u32(&d[end]) != kEndOfDirectory);
  if (u32(&d[end]) != kEndOfDirectory) return not_zip;

  const std::string damaged = refusal("arquivo ZIP danificado");
  const std::size_t count = u16(&d[end + 10]);
  const std::size_t size = u32(&d[end + 12]);
  const std::size_t offset = u32(&d[end + 16]);
  if (offset > end || size > end - offset) return damaged;

  std::size_t p = offset;
  const std::size_t stop = offset + size;
  for (std::size_t n = 0; n < count; ++n) {
    if (stop - p < kEntrySize || u32(&d[p]) != kDirectoryEntry) return damaged;
    const std::size_t name_len = u16(&d[p + 28]);
    const std::size_t rest = name_len + u16(&d[p + 30]) + u16(&d[p + 32]);
    const std::size_t local = u32(&d[p + 42]);
    if (stop - p - kEntrySize < rest) return damaged;
    std::string_view name(reinterpret_cast<const char*>(&d[p + kEntrySize]), name_len);
    if (name == kMainPart) {
      if (local > d.size() - 4 || u32(&d[local]) != kLocalHeader) return damaged;
      return {};
    }
    p += kEntrySize + rest;
  }
  return refusal("falta word/document.xml");
}

}  // namespace pelmora
