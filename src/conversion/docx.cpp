// The check that a byte string can be a DOCX, and one that reaches nothing outside itself, before
// any converter sees it.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a converter would fetch from outside while it converts: refused, naming the part.
std::string outside_refusal(std::string_view what, std::string_view part) {
  return std::string(kConversionFailed) + "o documento tem " + std::string(what) + " (" +
         std::string(part.substr(0, 200)) + "), que não é aceito.";
}

// The largest part inspected, and all parts together: more cannot be checked and is refused.
constexpr std::size_t kMaxPart = 64u << 20;
constexpr std::size_t kMaxInspected = 256u << 20;

// Field instructions that make Word or LibreOffice read another file, fetch an address or run a
// program while the document is opened or its fields are updated.
constexpr std::string_view kLinkedFields[] = {"INCLUDEPICTURE", "INCLUDETEXT", "INCLUDE", "IMPORT", "LINK",
                                              "DDE",            "DDEAUTO",     "DATABASE", "RD"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The field's name: the instruction's first word.
std::string field_name(std::string_view instruction) {
  std::size_t i = 0;
  while (i < instruction.size() && is_blank(instruction[i])) ++i;
  std::size_t j = i;
  while (j < instruction.size() && !is_blank(instruction[j]) && instruction[j] != '\\' && instruction[j] != '"') ++j;
  return upper(instruction.substr(i, j - i));
}

bool linked_field(std::string_view instruction) {
  const std::string name = field_name(instruction);
  for (auto f : kLinkedFields)
    if (name == f) return true;
  return false;
}

// Text with the XML character references and the five named entities resolved; anything else
// after "&" stays as it is.
std::string decode_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      out += t[i];
      continue;
    }
    const std::size_t end = t.find(';', i);
    if (end == std::string_view::npos || end - i > 12) {
      out += t[i];
      continue;
    }
    const std::string_view ref = t.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    bool ok = true;
    if (ref == "lt") code = '<';
    else if (ref == "gt") code = '>';
    else if (ref == "amp") code = '&';
    else if (ref == "quot") code = '"';
    else if (ref == "apos") code = '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string digits(ref.substr(hex ? 2 : 1));
      char* stop = nullptr;
      code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      ok = !digits.empty() && stop && *stop == '\0';
    } else {
      ok = false;
    }
    if (!ok) {
      out += t[i];
      continue;
    }
    // Only ASCII matters to the checks; other characters become one placeholder byte.
    out += code < 0x80 ? char(code) : '\x80';
    i = end;
  }
  return out;
}

// Text of a part as single bytes: UTF-8 as it is, UTF-16 (with its byte-order mark) with every
// character outside ASCII as one placeholder byte.
std::string as_bytes_text(const shell::Bytes& b) {
  const bool le = b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE;
  const bool be = b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF;
  if (!le && !be) return std::string(b.begin(), b.end());
  std::string out;
  out.reserve(b.size() / 2);
  for (std::size_t i = 2; i + 1 < b.size(); i += 2) {
    const unsigned unit = le ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    out += unit < 0x80 ? char(unit) : '\x80';
  }
  return out;
}

struct Tag {
  std::string_view local;  // the name without its prefix
  bool closing = false, empty = false;
  std::vector<std::pair<std::string_view, std::string>> attributes;  // local names, decoded values

  const std::string* attribute(std::string_view name) const {
    for (const auto& [n, v] : attributes)
      if (n == name) return &v;
    return nullptr;
  }
};

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

Tag parse_tag(std::string_view body) {
  Tag tag;
  std::size_t i = 0;
  if (!body.empty() && body[0] == '/') {
    tag.closing = true;
    ++i;
  }
  if (!body.empty() && body.back() == '/') {
    tag.empty = true;
    body.remove_suffix(1);
  }
  std::size_t j = i;
  while (j < body.size() && !is_blank(body[j])) ++j;
  tag.local = local_name(body.substr(i, j - i));
  while (j < body.size()) {
    while (j < body.size() && is_blank(body[j])) ++j;
    const std::size_t name_start = j;
    while (j < body.size() && body[j] != '=' && !is_blank(body[j])) ++j;
    const std::string_view name = body.substr(name_start, j - name_start);
    while (j < body.size() && is_blank(body[j])) ++j;
    if (j >= body.size() || body[j] != '=') break;
    ++j;
    while (j < body.size() && is_blank(body[j])) ++j;
    if (j >= body.size() || (body[j] != '"' && body[j] != '\'')) break;
    const char quote = body[j++];
    const std::size_t value_end = body.find(quote, j);
    if (value_end == std::string_view::npos) break;
    tag.attributes.emplace_back(local_name(name), decode_text(body.substr(j, value_end - j)));
    j = value_end + 1;
  }
  return tag;
}

// An address that leaves the package: a scheme ("file:", "http:", "C:"), a network path, or an
// explicit external target mode.
bool leaves_package(const Tag& rel) {
  if (const std::string* mode = rel.attribute("TargetMode"); mode && upper(*mode) == "EXTERNAL") return true;
  const std::string* target = rel.attribute("Target");
  if (!target) return false;
  std::string_view t = *target;
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  if (t.starts_with("//") || t.starts_with("\\\\") || t.starts_with("\\/") || t.starts_with("/\\")) return true;
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t k = 0; k < colon; ++k) {
    const char c = t[k];
    const bool scheme_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (k > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) return false;
  }
  return true;
}

// Empty when the part reaches nothing outside the document, else the refusal.
std::string check_part(std::string_view name, const std::string& text) {
  // Fields being gathered: a complex field's instruction runs from its "begin" mark to its
  // "separate" or "end" mark and may hold nested fields.
  std::vector<std::string> fields;
  std::string loose;  // instruction text outside any marked field
  bool in_instruction = false;
  std::string instruction;
  auto finish_field = [&]() -> std::string {
    if (!fields.empty() && linked_field(fields.back())) return outside_refusal("um campo " + field_name(fields.back()), name);
    return {};
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (in_instruction) instruction += decode_text(std::string_view(text).substr(i, (lt == std::string::npos ? text.size() : lt) - i));
    if (lt == std::string::npos) break;
    const std::string_view rest = std::string_view(text).substr(lt);
    if (rest.starts_with("<!--")) {
      const std::size_t end = text.find("-->", lt + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", lt + 9);
      if (end == std::string::npos) break;
      if (in_instruction) instruction.append(text, lt + 9, end - lt - 9);
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<!")) return outside_refusal("um DOCTYPE", name);
    if (rest.starts_with("<?")) {
      const std::size_t end = text.find("?>", lt + 2);
      if (end == std::string::npos) break;
      i = end + 2;
      continue;
    }
    // The tag ends at the first ">" outside a quoted attribute value.
    std::size_t gt = lt + 1;
    char quote = 0;
    for (; gt < text.size(); ++gt) {
      const char c = text[gt];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (gt >= text.size()) break;
    const Tag tag = parse_tag(std::string_view(text).substr(lt + 1, gt - lt - 1));
    i = gt + 1;

    if (tag.local == "Relationship" && !tag.closing && leaves_package(tag))
      return outside_refusal("um vínculo externo", name);
    if (tag.local == "fldSimple" && !tag.closing) {
      if (const std::string* instr = tag.attribute("instr"); instr && linked_field(*instr))
        return outside_refusal("um campo " + field_name(*instr), name);
    }
    if (tag.local == "fldChar" && !tag.closing) {
      const std::string* type = tag.attribute("fldCharType");
      const std::string kind = type ? *type : std::string();
      if (kind == "begin") {
        fields.emplace_back();
      } else if (kind == "separate" || kind == "end") {
        if (auto r = finish_field(); !r.empty()) return r;
        if (kind == "end" && !fields.empty()) fields.pop_back();
      }
    }
    if ((tag.local == "instrText" || tag.local == "delInstrText") && !tag.empty) {
      if (!tag.closing) {
        in_instruction = true;
        instruction.clear();
      } else if (in_instruction) {
        in_instruction = false;
        (fields.empty() ? loose : fields.back()) += instruction;
      }
    }
  }
  if (auto r = finish_field(); !r.empty()) return r;
  if (linked_field(loose)) return outside_refusal("um campo " + field_name(loose), name);
  return {};
}

// Inflates a raw deflate stream into at most `limit` bytes; nothing when it is damaged or larger.
// With `probe`, stops after the first bytes and returns what it has.
std::optional<shell::Bytes> inflate_part(const std::uint8_t* data, std::size_t size, std::size_t limit, bool probe) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  shell::Bytes out;
  std::uint8_t chunk[1 << 15];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = sizeof chunk - zs.avail_out;
    if (out.size() + n > limit) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + n);
    if (probe && out.size() >= 64) break;
    if (rc == Z_OK && n == 0 && zs.avail_in == 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&zs);
  if (!probe && rc != Z_STREAM_END) return std::nullopt;
  if (probe && rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// True when the bytes begin like XML: after a byte-order mark and blanks, a "<".
bool looks_like_xml(const shell::Bytes& b) {
  std::size_t i = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) i = 3;
  else if (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) return true;
  while (i < b.size() && is_blank(char(b[i]))) ++i;
  return i < b.size() && b[i] == '<';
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

  struct Entry {
    std::string_view name;
    std::size_t method, compressed, plain, local;
  };
  std::vector<Entry> entries;
  bool has_main = false;
  std::size_t p = offset;
  const std::size_t stop = offset + size;
  for (std::size_t n = 0; n < count; ++n) {
    if (stop - p < kEntrySize || u32(&d[p]) != kDirectoryEntry) return damaged;
    const std::size_t name_len = u16(&d[p + 28]);
    const std::size_t rest = name_len + u16(&d[p + 30]) + u16(&d[p + 32]);
    const std::size_t local = u32(&d[p + 42]);
    if (stop - p - kEntrySize < rest) return damaged;
    std::string_view name(reinterpret_cast<const char*>(&d[p + kEntrySize]), name_len);
    if (local > d.size() - 4 || u32(&d[local]) != kLocalHeader) return damaged;
    if (name == kMainPart) has_main = true;
    entries.push_back({name, u16(&d[p + 10]), u32(&d[p + 20]), u32(&d[p + 24]), local});
    p += kEntrySize + rest;
  }
  if (!has_main) return refusal("falta word/document.xml");

  // Every part that is XML (relationships, the document, headers, footers, notes, settings...)
  // is read for what would reach outside the document.
  std::size_t inspected = 0;
  for (const auto& e : entries) {
    if (e.local > d.size() - 30) return damaged;
    const std::size_t data = e.local + 30 + u16(&d[e.local + 26]) + u16(&d[e.local + 28]);
    if (data > d.size() || e.compressed > d.size() - data) return damaged;
    std::optional<shell::Bytes> part;
    if (e.method == 0) {
      part.emplace(d.begin() + std::ptrdiff_t(data), d.begin() + std::ptrdiff_t(data + e.compressed));
    } else if (e.method == 8) {
      auto head = inflate_part(&d[data], e.compressed, kMaxPart, true);
      if (!head) return damaged;
      if (!looks_like_xml(*head)) continue;
      part = inflate_part(&d[data], e.compressed, kMaxPart, false);
      if (!part) return refusal("uma parte grande demais ou danificada: " + std::string(e.name.substr(0, 200)));
    } else {
      return damaged;
    }
    if (!looks_like_xml(*part)) continue;
    inspected += part->size();
    if (inspected > kMaxInspected) return refusal("grande demais para ser verificado");
    if (auto r = check_part(e.name, as_bytes_text(*part)); !r.empty()) return r;
  }
  return {};
}

}  // namespace pelmora
