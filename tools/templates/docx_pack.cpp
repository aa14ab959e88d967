// Packs a folder tree of WordprocessingML parts into a .docx (ZIP, stored entries).
//
//   docx_pack OUTPUT.docx DIR [DIR...]
//
// Parts are collected from every DIR by their path relative to it; a part in a later DIR
// replaces the one of the same path in an earlier DIR. Every XML part is checked for
// well-formedness, and the text of the main document for commands: each "{" must be closed by
// a "}" before the next "{" and before the end of its paragraph. The output is byte-for-byte
// reproducible: fixed entry order ("[Content_Types].xml" first, then by path) and a fixed time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Minimal well-formedness check: tags balance and nest; comments, declarations and
// processing instructions are skipped. Enough to catch a hand-editing slip in a part.
void check_xml(const std::string& name, const std::string& xml) {
  std::vector<std::string> open;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string::npos) {
    if (xml.compare(i, 4, "<!--") == 0) {
      size_t e = xml.find("-->", i);
      if (e == std::string::npos) throw std::runtime_error(name + ": unterminated comment");
      i = e + 3;
      continue;
    }
    size_t e = xml.find('>', i);
    if (e == std::string::npos) throw std::runtime_error(name + ": unterminated tag");
    std::string tag = xml.substr(i + 1, e - i - 1);
    i = e + 1;
    if (tag.empty()) throw std::runtime_error(name + ": empty tag");
    if (tag[0] == '?' || tag[0] == '!') continue;
    if (tag[0] == '/') {
      std::string n = tag.substr(1);
      n.erase(n.find_last_not_of(" \t\r\n") + 1);
      if (open.empty() || open.back() != n)
        throw std::runtime_error(name + ": closing </" + n + "> does not match " +
                                 (open.empty() ? std::string("nothing") : "<" + open.back() + ">"));
      open.pop_back();
      continue;
    }
    bool self_closing = tag.back() == '/';
    std::string n = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (!self_closing) open.push_back(n);
  }
  if (!open.empty()) throw std::runtime_error(name + ": <" + open.back() + "> is never closed");
}

// Template commands live in the text runs (<w:t>) of a paragraph; a command may span runs but
// never paragraphs. Every "{" opens a command, so a stray brace is an error here rather than a
// failure when the document is filled.
void check_commands(const std::string& name, const std::string& xml) {
  bool in_command = false;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string::npos) {
    size_t e = xml.find('>', i);
    std::string tag = xml.substr(i + 1, e - i - 1);
    i = e + 1;
    if (tag == "/w:p" && in_command) throw std::runtime_error(name + ": command not closed in its paragraph");
    bool text_open = tag == "w:t" || tag.rfind("w:t ", 0) == 0;
    if (!text_open) continue;
    size_t end = xml.find("</w:t>", i);
    for (size_t k = i; k < end; ++k) {
      if (xml[k] == '{') {
        if (in_command) throw std::runtime_error(name + ": \"{\" inside a command");
        in_command = true;
      } else if (xml[k] == '}') {
        if (!in_command) throw std::runtime_error(name + ": \"}\" without a command");
        in_command = false;
      }
    }
    i = end;
  }
  if (in_command) throw std::runtime_error(name + ": command never closed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: docx_pack OUTPUT.docx DIR [DIR...]\n";
    return 2;
  }
  try {
    std::map<std::string, fs::path> parts;
    for (int a = 2; a < argc; ++a) {
      fs::path root = argv[a];
      if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a folder");
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        parts[fs::relative(entry.path(), root).generic_string()] = entry.path();
      }
    }
    if (!parts.count("[Content_Types].xml") || !parts.count("word/document.xml"))
      throw std::runtime_error("[Content_Types].xml and word/document.xml are required");

    std::vector<std::string> order;
    order.push_back("[Content_Types].xml");
    for (const auto& [n, _] : parts)
      if (n != "[Content_Types].xml") order.push_back(n);

    std::string zip, central;
    const uint16_t dos_time = 0, dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00
    for (const auto& n : order) {
      std::string data = read_file(parts[n]);
      bool xml = n.size() > 4 && (n.ends_with(".xml") || n.ends_with(".rels"));
      if (xml) check_xml(n, data);
      if (n.starts_with("word/") && n.ends_with(".xml") && n.find("/_rels/") == std::string::npos)
        check_commands(n, data);
      uint32_t crc = crc32(data), offset = static_cast<uint32_t>(zip.size());
      auto header = [&](std::string& out, bool central_entry) {
        put32(out, central_entry ? 0x02014b50u : 0x04034b50u);
        if (central_entry) put16(out, 20);  // made by
        put16(out, 20);                     // needed
        put16(out, 0);                      // flags
        put16(out, 0);                      // stored
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(data.size()));
        put32(out, static_cast<uint32_t>(data.size()));
        put16(out, static_cast<uint16_t>(n.size()));
        put16(out, 0);  // extra
        if (central_entry) {
          put16(out, 0);  // comment
          put16(out, 0);  // disk
          put16(out, 0);  // internal attributes
          put32(out, 0);  // external attributes
          put32(out, offset);
        }
        out += n;
      };
      header(zip, false);
      zip += data;
      header(central, true);
    }
    uint32_t cd_offset = static_cast<uint32_t>(zip.size());
    zip += central;
    put32(zip, 0x06054b50u);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<uint16_t>(order.size()));
    put16(zip, static_cast<uint16_t>(order.size()));
    put32(zip, static_cast<uint32_t>(central.size()));
    put32(zip, cd_offset);
    put16(zip, 0);

    fs::path out = argv[1];
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(zip.data(), static_cast<std::streamsize>(zip.size()));
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "docx_pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
