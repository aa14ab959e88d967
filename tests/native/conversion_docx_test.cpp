// The DOCX check that runs before any converter: documents whose relationships or fields reach
// outside the document are refused; the program's own templates pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../fixtures/conversion/minimal_docx.hpp"
#include "conversion/word.hpp"

namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kRels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
const std::string kImage = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
const std::string kDocumentStart =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";

// The smallest DOCX with the parts given beside its document, each stored, or all deflated as the
// front-end's template engine writes them.
shell::Bytes docx(const Parts& extra, const std::string& body = "<w:p/>", bool deflated = false) {
  Parts parts = {{"[Content_Types].xml", kHead + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                 {"word/document.xml", kHead + kDocumentStart + body + "</w:body></w:document>"}};
  parts.insert(parts.end(), extra.begin(), extra.end());
  shell::Bytes zip = pelmora::testing_docx::zip_stored(parts);
  if (!deflated) return zip;
  // Rewrites every entry as deflated (method 8), keeping names and CRCs.
  std::string out, central;
  auto u16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  for (const auto& [name, data] : parts) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = uInt(packed.size());
    deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    const std::uint32_t offset = std::uint32_t(out.size()), crc = pelmora::testing_docx::crc32(data);
    for (std::string* s : {&out, &central}) {
      const bool c = s == &central;
      u32(*s, c ? 0x02014b50 : 0x04034b50);
      if (c) u16(*s, 20);
      u16(*s, 20); u16(*s, 0); u16(*s, 8); u16(*s, 0); u16(*s, 0x21);
      u32(*s, crc); u32(*s, std::uint32_t(packed.size())); u32(*s, std::uint32_t(data.size()));
      u16(*s, std::uint16_t(name.size())); u16(*s, 0);
      if (c) { u16(*s, 0); u16(*s, 0); u16(*s, 0); u32(*s, 0); u32(*s, offset); }
      *s += name;
    }
    out += packed;
  }
  const std::uint32_t cd = std::uint32_t(out.size());
  out += central;
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, std::uint16_t(parts.size())); u16(out, std::uint16_t(parts.size()));
  u32(out, std::uint32_t(central.size())); u32(out, cd); u16(out, 0);
  return {out.begin(), out.end()};
}

std::string rels(const std::string& relationship) { return kHead + kRels + relationship + "</Relationships>"; }
std::string field(const std::string& instruction) {
  return "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\">" +
         instruction + "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
}

const std::string kDocRels = "word/_rels/document.xml.rels";
std::string external(const std::string& part) {
  return "Falha na conversão: o documento tem um vínculo externo (" + part + "), que não é aceito.";
}
std::string linked(const std::string& name) {
  return "Falha na conversão: o documento tem um campo " + name + " (word/document.xml), que não é aceito.";
}

TEST(DocxCheck, WhatReachesOutsideIsRefused) {
  struct Case {
    const char* what;
    Parts parts;
    std::string body;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a picture linked to a local file",
       {{kDocRels, rels("<Relationship Id=\"rId9\" Type=\"" + kImage + "\" Target=\"file:///etc/passwd\" TargetMode=\"External\"/>")}},
       "<w:p/>", external(kDocRels)},
      {"a picture fetched from an address, the mode written with a character reference",
       {{kDocRels, rels("<Relationship Id=\"rId9\" Type=\"" + kImage + "\" Target=\"http://127.0.0.1:9/x.png\" TargetMode='Exte&#114;nal'/>")}},
       "<w:p/>", external(kDocRels)},
      {"an absolute address without a target mode",
       {{kDocRels, rels("<Relationship Id=\"rId9\" Type=\"" + kImage + "\" Target=\"file:///etc/passwd\"/>")}},
       "<w:p/>", external(kDocRels)},
      {"a network path", {{kDocRels, rels("<Relationship Id=\"rId9\" Type=\"" + kImage + "\" Target=\"\\\\host\\share\\x.png\"/>")}},
       "<w:p/>", external(kDocRels)},
      {"an attached template on a server, in the settings' relationships",
       {{"word/_rels/settings.xml.rels", rels("<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate\" Target=\"https://example.invalid/t.dotm\" TargetMode=\"External\"/>")}},
       "<w:p/>", external("word/_rels/settings.xml.rels")},
      {"a hyperlink: also an external relationship",
       {{kDocRels, rels("<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"https://example.invalid/\" TargetMode=\"External\"/>")}},
       "<w:p/>", external(kDocRels)},
      {"relationships in UTF-16",
       {{kDocRels, [] {
           const std::string text = "<Relationships><Relationship Id=\"r\" Target=\"file:///etc/passwd\" TargetMode=\"External\"/></Relationships>";
           std::string utf16 = "\xFF\xFE";
           for (char c : text) utf16 += c, utf16 += '\0';
           return utf16;
         }()}},
       "<w:p/>", external(kDocRels)},
      {"internal parts only",
       {{kDocRels, rels("<Relationship Id=\"rId1\" Type=\"" + kImage + "\" Target=\"media/image1.png\"/>"
                        "<Relationship Id=\"rId2\" Type=\"" + kImage + "\" Target=\"/word/media/a:b.png\"/>")}},
       "<w:p/>", ""},
      {"a simple field including a picture", {}, "<w:fldSimple w:instr=\" INCLUDEPICTURE &quot;file:///etc/passwd&quot; \"/>",
       linked("INCLUDEPICTURE")},
      {"a complex field split over runs, in lower case",
       {}, "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> include</w:instrText></w:r>"
           "<w:r><w:instrText>text \"/etc/passwd\"</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
           "<w:r><w:t>x</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
       linked("INCLUDETEXT")},
      {"a field name written with character references", {}, field("&#x4C;INK Excel.Sheet.8 \"c:\\\\a.xls\" \"\""), linked("LINK")},
      {"a DDE field", {}, field("DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/c calc\""), linked("DDEAUTO")},
      {"a field nested in an ordinary one", {}, field("IF 1 = 1 \"") + field("INCLUDEPICTURE \"http://127.0.0.1:9/p.png\"") +
                                                    field("\""), linked("INCLUDEPICTURE")},
      {"fields that fetch nothing", {}, field(" PAGE ") + field("MERGEFIELD nome") + field("HYPERLINK \"https://example.invalid\"") +
                                           "<w:fldSimple w:instr=\"NUMPAGES\"/>", ""},
      {"a document type definition", {}, "<w:p/>", ""},
  };
  cases[std::size(cases) - 1].parts = {{"word/footer1.xml", kHead + "<!DOCTYPE x [<!ENTITY e \"INCLUDEPICTURE\">]><w:ftr/>"}};
  cases[std::size(cases) - 1].refusal =
      "Falha na conversão: o documento tem um DOCTYPE (word/footer1.xml), que não é aceito.";
  for (const auto& c : cases) {
    for (bool deflated : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (deflated ? ", deflated" : ", stored"));
      EXPECT_EQ(pelmora::docx_refusal(docx(c.parts, c.body, deflated)), c.refusal);
    }
  }
}

TEST(DocxCheck, TheProgramsTemplatesPass) {
  for (const char* name : {"template-equipment.docx", "template-vehicle.docx"}) {
    std::ifstream in(std::filesystem::path(PELMORA_SOURCE_DIR) / "resources" / name, std::ios::binary);
    const shell::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), 1000u) << name;
    EXPECT_EQ(pelmora::docx_refusal(bytes), "") << name;
  }
}

}  // namespace
