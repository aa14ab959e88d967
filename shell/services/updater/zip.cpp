// Just enough of the zip format to take the installer out of a release archive.
#include <zlib.h>

#include <cstring>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

std::uint32_t u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

constexpr std::size_t kMaxMember = std::size_t(1) << 31;  // 2 GiB

}  // namespace

bool looks_like_zip(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4;
}

Result<ZipMember> unzip_first_file(std::span<const std::uint8_t> d) {
  // End of central directory: 22 bytes plus a comment of up to 65535 bytes, at the end.
  if (d.size() < 22) return err("invalid zip archive: too short");
  std::size_t eocd = std::string::npos;
  std::size_t lowest = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
  for (std::size_t i = d.size() - 22 + 1; i-- > lowest;) {
    if (u32(&d[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return err("invalid zip archive: no end of central directory");
  std::size_t count = u16(&d[eocd + 10]);
  std::size_t cd_size = u32(&d[eocd + 12]);
  std::size_t cd_off = u32(&d[eocd + 16]);
  if (cd_off > d.size() || cd_size > d.size() - cd_off) return err("invalid zip archive: bad central directory");

  std::size_t p = cd_off;
  for (std::size_t n = 0; n < count; ++n) {
    if (p + 46 > cd_off + cd_size || u32(&d[p]) != 0x02014b50) return err("invalid zip archive: bad central directory entry");
    std::uint32_t flags = u16(&d[p + 8]);
    std::uint32_t method = u16(&d[p + 10]);
    std::uint32_t crc = u32(&d[p + 16]);
    std::size_t csize = u32(&d[p + 20]);
    std::size_t usize = u32(&d[p + 24]);
    std::size_t name_len = u16(&d[p + 28]);
    std::size_t extra_len = u16(&d[p + 30]);
    std::size_t comment_len = u16(&d[p + 32]);
    std::size_t local = u32(&d[p + 42]);
    if (p + 46 + name_len > d.size()) return err("invalid zip archive: bad entry name");
    std::string name(reinterpret_cast<const char*>(&d[p + 46]), name_len);
    p += 46 + name_len + extra_len + comment_len;
    if (name.empty() || name.back() == '/') continue;  // a folder

    if (flags & 1) return err("invalid zip archive: encrypted entries are not supported");
    if (csize == 0xffffffff || usize == 0xffffffff || local == 0xffffffff)
      return err("invalid zip archive: zip64 is not supported");
    if (usize > kMaxMember) return err("invalid zip archive: entry too large");
    if (local + 30 > d.size() || u32(&d[local]) != 0x04034b50) return err("invalid zip archive: bad local header");
    std::size_t data_off = local + 30 + u16(&d[local + 26]) + u16(&d[local + 28]);
    if (data_off > d.size() || csize > d.size() - data_off) return err("invalid zip archive: entry data out of range");

    Bytes out;
    if (method == 0) {
      if (csize != usize) return err("invalid zip archive: stored entry sizes differ");
      out.assign(d.begin() + data_off, d.begin() + data_off + csize);
    } else if (method == 8) {
      out.resize(usize);
      z_stream zs{};
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err("invalid zip archive: inflate failed to start");
      zs.next_in = const_cast<Bytef*>(&d[data_off]);
      zs.avail_in = static_cast<uInt>(csize);
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(usize);
      int rc = inflate(&zs, Z_FINISH);
      std::size_t produced = usize - zs.avail_out;
      inflateEnd(&zs);
      if (rc != Z_STREAM_END || produced != usize) return err("invalid zip archive: entry does not inflate");
    } else {
      return err("invalid zip archive: unsupported compression method " + std::to_string(method));
    }
    if (crc32(0L, out.data(), static_cast<uInt>(out.size())) != crc) return err("invalid zip archive: CRC mismatch");

    auto slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return ZipMember{base, std::move(out)};
  }
  return err("invalid zip archive: no file in the archive");
}

}  // namespace shell::updater
