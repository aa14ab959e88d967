// Draws the application's icon: a blue rounded tile with a white form page (folded corner,
// three text lines and a check mark). Writes the packaging icons (PNGs and an .ico holding PNG
// images) and the 256 x 256 RGBA window icon as C++ read-only data.
//
// usage: icons [--png-dir DIR] [--rgba-cpp FILE.cpp]
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "icons: " << message << "\n";
  std::exit(1);
}

struct Rgba {
  double r, g, b, a;
};

// Signed distance to a rounded rectangle centred at (cx, cy), in icon units (0..1).
double rounded_rect(double x, double y, double cx, double cy, double hw, double hh, double radius) {
  double qx = std::abs(x - cx) - hw + radius, qy = std::abs(y - cy) - hh + radius;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double segment(double x, double y, double ax, double ay, double bx, double by) {
  double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - t * dx, py - t * dy);
}

// The colour of one point of the artwork.
Rgba sample(double x, double y) {
  Rgba c{0, 0, 0, 0};
  auto over = [&](Rgba s) {
    double a = s.a + c.a * (1 - s.a);
    if (a <= 0) return;
    c = {(s.r * s.a + c.r * c.a * (1 - s.a)) / a, (s.g * s.a + c.g * c.a * (1 - s.a)) / a,
         (s.b * s.a + c.b * c.a * (1 - s.a)) / a, a};
  };
  // Tile: a vertical blue gradient.
  if (rounded_rect(x, y, 0.5, 0.5, 0.46, 0.46, 0.2) <= 0) {
    double t = y;
    over({(0x25 + t * (0x1e - 0x25)) / 255.0, (0x63 + t * (0x3a - 0x63)) / 255.0, (0xeb + t * (0x8a - 0xeb)) / 255.0, 1});
  } else {
    return c;
  }
  // Page with a folded top-right corner.
  const double l = 0.28, r = 0.72, t = 0.2, b = 0.8, fold = 0.13;
  bool in_page = x >= l && x <= r && y >= t && y <= b && (x - (r - fold)) <= (y - t);
  if (in_page) over({1, 1, 1, 1});
  // The flap: the triangle under the cut corner.
  if (x >= r - fold && x <= r && y >= t && y <= t + fold && (x - (r - fold)) <= (y - t))
    over({0.78, 0.85, 0.98, 1});
  if (in_page) {
    // text lines
    const double lines[3][2] = {{0.36, 0.56}, {0.36, 0.64}, {0.36, 0.50}};
    const double ys[3] = {0.40, 0.49, 0.58};
    for (int i = 0; i < 3; ++i)
      if (segment(x, y, lines[i][0], ys[i], lines[i][1], ys[i]) <= 0.022) over({0.58, 0.67, 0.82, 1});
    // check mark
    if (segment(x, y, 0.47, 0.68, 0.53, 0.73) <= 0.03 || segment(x, y, 0.53, 0.73, 0.65, 0.62) <= 0.03)
      over({0.09, 0.64, 0.29, 1});
  }
  return c;
}

std::vector<std::uint8_t> render(int size) {
  const int ss = 4;  // supersampling per axis
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py)
    for (int pxl = 0; pxl < size; ++pxl) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          Rgba c = sample((pxl + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      std::uint8_t* o = &px[(static_cast<std::size_t>(py) * size + pxl) * 4];
      if (a > 0) {
        o[0] = static_cast<std::uint8_t>(std::lround(255 * r / a));
        o[1] = static_cast<std::uint8_t>(std::lround(255 * g / a));
        o[2] = static_cast<std::uint8_t>(std::lround(255 * b / a));
      }
      o[3] = static_cast<std::uint8_t>(std::lround(255 * a / (ss * ss)));
    }
  return px;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]), static_cast<std::size_t>(size) * 4);
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    fail("zlib compression failed");
  z.resize(len);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(size));
  put32(ihdr, static_cast<std::uint32_t>(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

void le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An .ico whose images are PNGs.
std::string ico(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(png(render(s), s));
  std::string out;
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, static_cast<std::uint32_t>(sizes.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    le(out, sizes[i] >= 256 ? 0 : sizes[i], 1);
    le(out, sizes[i] >= 256 ? 0 : sizes[i], 1);
    le(out, 0, 1);
    le(out, 0, 1);
    le(out, 1, 2);
    le(out, 32, 2);
    le(out, static_cast<std::uint32_t>(images[i].size()), 4);
    le(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

void write(const fs::path& p, const std::string& data) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream o(p, std::ios::binary);
  o << data;
  if (!o) fail("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  std::string png_dir, rgba_cpp;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--png-dir") png_dir = argv[i + 1];
    else if (a == "--rgba-cpp") rgba_cpp = argv[i + 1];
    else fail("unknown argument " + a);
  }
  if (png_dir.empty() && rgba_cpp.empty()) fail("usage: icons [--png-dir DIR] [--rgba-cpp FILE.cpp]");
  if (!png_dir.empty()) {
    const fs::path d(png_dir);
    write(d / "32x32.png", png(render(32), 32));
    write(d / "64x64.png", png(render(64), 64));
    write(d / "128x128.png", png(render(128), 128));
    write(d / "128x128@2x.png", png(render(256), 256));
    write(d / "icon.ico", ico({16, 24, 32, 48, 64, 256}));
  }
  if (!rgba_cpp.empty()) {
    const auto px = render(256);
    std::string o = "// Generated by tools/icons. Do not edit.\n#include <cstdint>\n\n#include \"generated.hpp\"\n\n";
    o += "namespace {\n\nalignas(16) const std::uint8_t kWindowIcon[256 * 256 * 4] = {";
    for (std::size_t i = 0; i < px.size(); ++i) {
      if (i % 32 == 0) o += "\n";
      o += std::to_string(px[i]) + ",";
    }
    o += "\n};\n\n}  // namespace\n\nnamespace pelmora::generated {\n\n";
    o += "shell::Icon window_icon() { return {std::span<const std::uint8_t>(kWindowIcon), 256, 256}; }\n\n";
    o += "}  // namespace pelmora::generated\n";
    write(rgba_cpp, o);
  }
  return 0;
}
