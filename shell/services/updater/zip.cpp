// Just enough of the zip format to take the installer out of a release archive.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

std::uint32_t u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Inflates a raw deflate stream that must give exactly `size` bytes. The output grows with what
// the stream really gives, never past `size`, so a declared size costs nothing by itself.
Result<Bytes> inflate_exact(std::span<const std::uint8_t> in, std::size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err("invalid zip archive: inflate failed to start");
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  std::uint8_t chunk[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = sizeof chunk - zs.avail_out;
    if (n > size - out.size()) {
      rc = Z_DATA_ERROR;  // more than the entry declares
      break;
    }
    if (out.size() + n > out.capacity()) out.reserve(std::min(size, std::max<std::size_t>(2 * out.capacity(), out.size() + n)));
    out.insert(out.end(), chunk, chunk + n);
    if (rc == Z_OK && n == 0 && zs.avail_in == 0) rc = Z_BUF_ERROR;  // the stream is cut short
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() != size) return err("invalid zip archive: entry does not inflate");
  return out;
}

}  // namespace

bool looks_like_zip(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4;
}

Result<ZipMember> unzip_first_file(std::span<const std::uint8_t> d, std::size_t max_size) {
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
    if (usize > max_size) return err("invalid zip archive: entry too large");
    if (local + 30 > d.size() || u32(&d[local]) != 0x04034b50) return err("invalid zip archive: bad local header");
    std::size_t data_off = local + 30 + u16(&d[local + 26]) + u16(&d[local + 28]);
    if (data_off > d.size() || csize > d.size() - data_off) return err("invalid zip archive: entry data out of range");

    Bytes out;
    if (method == 0) {
      if (csize != usize) return err("invalid zip archive: stored entry sizes differ");
      out.assign(d.begin() + data_off, d.begin() + data_off + csize);
    } else if (method == 8) {
      auto inflated = inflate_exact(d.subspan(data_off, csize), usize);
      if (!inflated) return err(inflated.error());
      out = std::move(*inflated);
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
