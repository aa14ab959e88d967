// Just enough of the zip format to take the installer out of a release archive, read through a
// window of its bytes so that neither the archive nor the member is held whole.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

constexpr std::size_t kPiece = std::size_t(1) << 16;

std::uint32_t u16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

using Writer = std::function<Result<void>(std::span<const std::uint8_t>)>;

// `size` bytes of the archive at `offset`, which must lie inside it.
Result<Bytes> read_range(const ZipSource& z, std::uint64_t offset, std::size_t size, const char* what) {
  if (offset > z.size || size > z.size - offset) return err(std::string("invalid zip archive: ") + what + " out of range");
  Bytes out(size);
  if (size > 0)
    if (auto r = z.read(offset, out); !r) return err(r.error());
  return out;
}

// Copies a stored member, which must be exactly `size` bytes, and answers its CRC.
Result<std::uint32_t> copy_stored(const ZipSource& z, std::uint64_t offset, std::size_t size, const Writer& write) {
  uLong crc = crc32(0L, nullptr, 0);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kPiece, size - done);
    auto piece = read_range(z, offset + done, n, "entry data");
    if (!piece) return err(piece.error());
    crc = crc32(crc, piece->data(), static_cast<uInt>(n));
    if (auto r = write(*piece); !r) return err(r.error());
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// Inflates a raw deflate stream of `in_size` bytes that must give exactly `size` bytes, and
// answers their CRC. What is written never goes past `size`, so a declared size costs nothing
// by itself.
Result<std::uint32_t> inflate_exact(const ZipSource& z, std::uint64_t offset, std::size_t in_size, std::size_t size,
                                    const Writer& write) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err("invalid zip archive: inflate failed to start");
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  uLong crc = crc32(0L, nullptr, 0);
  std::size_t read = 0, given = 0;
  Bytes in;
  std::uint8_t out[kPiece];
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && read < in_size) {
      auto piece = read_range(z, offset + read, std::min(kPiece, in_size - read), "entry data");
      if (!piece) return err(piece.error());
      in = std::move(*piece);
      read += in.size();
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(in.size());
    }
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = sizeof out - zs.avail_out;
    if (n > size - given) {
      rc = Z_DATA_ERROR;  // more than the entry declares
      break;
    }
    if (n > 0) {
      crc = crc32(crc, out, static_cast<uInt>(n));
      if (auto r = write({out, n}); !r) return err(r.error());
      given += n;
    }
    if (rc == Z_OK && n == 0 && zs.avail_in == 0 && read == in_size) rc = Z_BUF_ERROR;  // the stream is cut short
  }
  if (rc != Z_STREAM_END || given != size) return err("invalid zip archive: entry does not inflate");
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

bool looks_like_zip(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4;
}

Result<std::string> unzip_first_file(const ZipSource& z, const Writer& write, std::size_t max_size) {
  // End of central directory: 22 bytes plus a comment of up to 65535 bytes, at the end.
  if (z.size < 22) return err("invalid zip archive: too short");
  const std::uint64_t tail_start = z.size > 22 + 65535 ? z.size - 22 - 65535 : 0;
  auto tail = read_range(z, tail_start, static_cast<std::size_t>(z.size - tail_start), "end");
  if (!tail) return err(tail.error());
  const Bytes& t = *tail;
  std::size_t eocd = std::string::npos;
  for (std::size_t i = t.size() - 22 + 1; i-- > 0;) {
    if (u32(&t[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return err("invalid zip archive: no end of central directory");
  const std::size_t count = u16(&t[eocd + 10]);
  const std::uint64_t cd_size = u32(&t[eocd + 12]);
  const std::uint64_t cd_off = u32(&t[eocd + 16]);
  if (cd_off > z.size || cd_size > z.size - cd_off) return err("invalid zip archive: bad central directory");

  std::uint64_t p = cd_off;
  for (std::size_t n = 0; n < count; ++n) {
    if (p + 46 > cd_off + cd_size) return err("invalid zip archive: bad central directory entry");
    auto head = read_range(z, p, 46, "central directory entry");
    if (!head) return err(head.error());
    const std::uint8_t* h = head->data();
    if (u32(h) != 0x02014b50) return err("invalid zip archive: bad central directory entry");
    const std::uint32_t flags = u16(h + 8);
    const std::uint32_t method = u16(h + 10);
    const std::uint32_t crc = u32(h + 16);
    const std::size_t csize = u32(h + 20);
    const std::size_t usize = u32(h + 24);
    const std::size_t name_len = u16(h + 28);
    const std::size_t extra_len = u16(h + 30);
    const std::size_t comment_len = u16(h + 32);
    const std::uint64_t local = u32(h + 42);
    if (p + 46 + name_len > z.size) return err("invalid zip archive: bad entry name");
    auto name_bytes = read_range(z, p + 46, name_len, "entry name");
    if (!name_bytes) return err(name_bytes.error());
    const std::string name(name_bytes->begin(), name_bytes->end());
    p += 46 + name_len + extra_len + comment_len;
    if (name.empty() || name.back() == '/') continue;  // a folder

    if (flags & 1) return err("invalid zip archive: encrypted entries are not supported");
    if (csize == 0xffffffff || usize == 0xffffffff || local == 0xffffffff)
      return err("invalid zip archive: zip64 is not supported");
    if (usize > max_size) return err("invalid zip archive: entry too large");
    if (local + 30 > z.size) return err("invalid zip archive: bad local header");
    auto lh = read_range(z, local, 30, "local header");
    if (!lh) return err(lh.error());
    if (u32(lh->data()) != 0x04034b50) return err("invalid zip archive: bad local header");
    const std::uint64_t data_off = local + 30 + u16(lh->data() + 26) + u16(lh->data() + 28);
    if (data_off > z.size || csize > z.size - data_off) return err("invalid zip archive: entry data out of range");

    Result<std::uint32_t> got = err("");
    if (method == 0) {
      if (csize != usize) return err("invalid zip archive: stored entry sizes differ");
      got = copy_stored(z, data_off, csize, write);
    } else if (method == 8) {
      got = inflate_exact(z, data_off, csize, usize, write);
    } else {
      return err("invalid zip archive: unsupported compression method " + std::to_string(method));
    }
    if (!got) return err(got.error());
    if (*got != crc) return err("invalid zip archive: CRC mismatch");

    const auto slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
  }
  return err("invalid zip archive: no file in the archive");
}

Result<ZipMember> unzip_first_file(std::span<const std::uint8_t> d, std::size_t max_size) {
  ZipSource z;
  z.size = d.size();
  z.read = [d](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    std::memcpy(out.data(), d.data() + offset, out.size());  // read_range keeps it inside
    return {};
  };
  Bytes data;
  auto name = unzip_first_file(
      z,
      [&data](std::span<const std::uint8_t> piece) -> Result<void> {
        data.insert(data.end(), piece.begin(), piece.end());
        return {};
      },
      max_size);
  if (!name) return err(name.error());
  return ZipMember{std::move(*name), std::move(data)};
}

}  // namespace shell::updater
