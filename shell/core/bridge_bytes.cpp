#include "shell/bridge_bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "shell/args.hpp"

namespace shell {

namespace {

// Each byte's text followed by ",", padded to four characters, and its length with the comma.
struct Cell {
  char text[4];
  std::uint8_t len;
};

constexpr std::array<Cell, 256> make_cells() {
  std::array<Cell, 256> cells{};
  for (int v = 0; v < 256; ++v) {
    Cell c{{',', ',', ',', ','}, 0};
    int n = 0;
    if (v >= 100) c.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) c.text[n++] = static_cast<char>('0' + (v / 10) % 10);
    c.text[n++] = static_cast<char>('0' + v % 10);
    c.text[n++] = ',';
    c.len = static_cast<std::uint8_t>(n);
    cells[v] = c;
  }
  return cells;
}

constexpr std::array<Cell, 256> kCells = make_cells();

// Spare output room for the bulk reader, which stores a few values past the last one.
constexpr std::size_t kBulkSlack = 16;

constexpr const char* kExpectArray = "an array of integers from 0 to 255";
constexpr const char* kExpectByte = "an integer from 0 to 255";

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Bit 7 of every byte of x that is a comma (exact for any byte values).
inline std::uint64_t comma_bits(std::uint64_t x) {
  const std::uint64_t y = x ^ (kOnes * ',');
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// For each key: the byte value of "d,", "dd," or "ddd," in the low 8 bits, and bit 8 set when
// the characters are no such element (empty, four digits, a leading zero, above 255). Only the
// digits and the comma have the nibbles the table takes for them, which the caller checks.
const std::array<std::uint16_t, 65536>& element_table() {
  static const auto table = [] {
    std::array<std::uint16_t, 65536> t{};
    for (unsigned key = 0; key < 65536; ++key) {
      unsigned n[4];
      for (unsigned i = 0; i < 4; ++i) n[i] = (key >> (4 * i)) & 0xF;
      unsigned len = 0, v = 0;
      while (len < 4 && n[len] <= 9) v = v * 10 + n[len++];
      const bool ok = len >= 1 && len <= 3 && n[len] == (',' & 0xF) && (n[0] != 0 || len == 1) && v <= 255;
      t[key] = static_cast<std::uint16_t>(ok ? v : 0x100);
    }
    return t;
  }();
  return table;
}

// Set bits of a 16-bit mask (the baseline instruction set has no population count).
constexpr std::array<std::uint8_t, 256> make_bit_counts() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
  return t;
}
constexpr std::array<std::uint8_t, 256> kBitCounts = make_bit_counts();
inline unsigned bit_count16(std::uint32_t x) { return kBitCounts[x & 0xFF] + kBitCounts[(x >> 8) & 0xFF]; }

// Index of the lowest set bit; x is never zero.
inline unsigned lowest_bit(std::uint32_t x) { return static_cast<unsigned>(std::countr_zero(x)); }

// Index of the highest set bit; x is never zero.
inline unsigned highest_bit(std::uint32_t x) { return 31u - static_cast<unsigned>(std::countl_zero(x)); }

// Commas in the text.
std::size_t count_commas(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i comma = _mm_set1_epi8(',');
  while (end - p >= 16) {
    // Byte counters, added up before they can overflow.
    __m128i counts = _mm_setzero_si128();
    for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16)
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), comma));
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    n += ((comma_bits(x) >> 7) * kOnes) >> 56;
  }
  for (; p < end; ++p) n += *p == ',';
  return n;
}

class TextReader {
 public:
  // With `prefix`, the array may be followed by more text, and consumed() says where it ended.
  explicit TextReader(std::string_view text, bool prefix = false)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), prefix_(prefix) {}

  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

  Result<Bytes> read() {
    skip_ws();
    if (p_ == end_) return err("invalid JSON: the text is empty, expected " + std::string(kExpectArray));
    if (*p_ != '[') {
      auto found = describe_here();
      if (!found) return err(found.error());
      return err("invalid type: found " + *found + ", expected " + kExpectArray);
    }
    ++p_;
    Bytes out;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return finish(std::move(out));
    }
    // Every element but the last is followed by a comma, so this bounds the element count.
    const std::size_t capacity = count_commas(p_, end_) + 1;
    out.resize(capacity + kBulkSlack);
    std::uint8_t* o = out.data();
    bulk(o);
    auto done = [&](std::uint8_t* last) {
      out.resize(static_cast<std::size_t>(last - out.data()));
      return finish(std::move(out));
    };
    for (;;) {
      // Common case, without data-dependent branches: one to three digits, then "," or "]".
      if (end_ - p_ >= 4) {
        const unsigned d0 = static_cast<unsigned char>(p_[0]) - static_cast<unsigned>('0');
        const unsigned d1 = static_cast<unsigned char>(p_[1]) - static_cast<unsigned>('0');
        const unsigned d2 = static_cast<unsigned char>(p_[2]) - static_cast<unsigned>('0');
        const unsigned two = d1 < 10;
        const unsigned three = two & (d2 < 10);
        const unsigned len = 1 + two + three;
        const unsigned v2 = d0 * 10 + d1;
        const unsigned v = three ? v2 * 10 + d2 : (two ? v2 : d0);
        const char sep = p_[len];
        const bool number_ok = (d0 < 10) & (v <= 255) & ((d0 != 0) | (len == 1));
        if (number_ok & (sep == ',')) {
          *o++ = static_cast<std::uint8_t>(v);
          p_ += len + 1;
          continue;
        }
        if (number_ok & (sep == ']')) {
          *o++ = static_cast<std::uint8_t>(v);
          p_ += len + 1;
          return done(o);
        }
      }
      // Everything else: whitespace, the last few characters, refusals.
      skip_ws();
      auto v = read_element(static_cast<std::size_t>(o - out.data()));
      if (!v) return err(v.error());
      *o++ = *v;
      skip_ws();
      if (p_ == end_) return syntax("expected ',' or ']'");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return done(o);
      }
      return syntax("expected ',' or ']'");
    }
  }

 private:
  // The bulk of a compact array, sixteen characters at a time: each element is read through
  // a table from the four characters at its start, at the starts that the commas give, so no
  // branch depends on the digits. Stops before the first block that holds anything but digits
  // and commas or an element that is no byte value, and well before the end of the text; then
  // leaves p_ at the start of the last element it read, which the caller reads again.
  void bulk(std::uint8_t*& o) {
#if defined(__SSE2__) || defined(_M_X64)
    if (end_ - p_ < 64) return;
    const auto& table = element_table();
    const char* const limit = end_ - 32;  // four overlapping loads reach w + 18
    const char* w = p_;
    std::uint8_t* out = o;
    const char* last = nullptr;
    std::uint32_t carry = 1;  // the element at p_ starts the first block
    alignas(16) std::uint16_t keys[32] = {};  // 16..31: the stops
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i low = _mm_set1_epi8(0x0F);
    // Blocks go in groups: a group that holds anything but plain byte values is put back
    // undone, and the caller reads on from its start.
    constexpr int kGroup = 8;
    while (w < limit) {
      const char* const group_w = w;
      std::uint8_t* const group_out = out;
      const char* const group_last = last;
      const std::uint32_t group_carry = carry;
      std::uint32_t acc = 0, ok_all = 0xFFFF;
      for (int g = 0; g < kGroup && w < limit; ++g, w += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
        const __m128i is_comma = _mm_cmpeq_epi8(v0, comma);
        const __m128i d = _mm_sub_epi8(v0, zero_char);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
        const std::uint32_t commas = static_cast<std::uint32_t>(_mm_movemask_epi8(is_comma));
        std::uint32_t starts = ((commas << 1) | carry) & 0xFFFF;
        const unsigned count = bit_count16(starts);
        ok_all &= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(is_comma, is_digit)));
        // Sixteen characters of valid text hold four to eight starts.
        ok_all &= count >= 4 ? 0xFFFFu : 0u;
        // Key of position j: the low nibbles of characters j..j+3.
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 3));
        const __m128i p0 = _mm_or_si128(_mm_and_si128(v0, low), _mm_slli_epi16(_mm_and_si128(v1, low), 4));
        const __m128i p2 = _mm_or_si128(_mm_and_si128(v2, low), _mm_slli_epi16(_mm_and_si128(v3, low), 4));
        _mm_store_si128(reinterpret_cast<__m128i*>(keys), _mm_unpacklo_epi8(p0, p2));
        _mm_store_si128(reinterpret_cast<__m128i*>(keys + 8), _mm_unpackhi_epi8(p0, p2));
        // A block without a comma (and no element carried in) has no start: the check above
        // already refuses the group.
        if (starts) last = w + highest_bit(starts);
        starts |= 0xFFFF0000u;  // stops for the slots past the last start
        for (unsigned k = 0; k < 4; ++k) {
          const std::uint16_t e = table[keys[lowest_bit(starts)]];
          out[k] = static_cast<std::uint8_t>(e);
          acc |= e;
          starts &= starts - 1;
        }
        {
          const std::uint16_t e = table[keys[lowest_bit(starts)]];
          out[4] = static_cast<std::uint8_t>(e);
          acc |= count > 4 ? e : 0u;
          starts &= starts - 1;
        }
        for (unsigned k = 5; k < count; ++k) {
          const std::uint16_t e = table[keys[lowest_bit(starts)]];
          out[k] = static_cast<std::uint8_t>(e);
          acc |= e;
          starts &= starts - 1;
        }
        out += count;
        carry = commas >> 15;
      }
      if ((acc & 0x100) || ok_all != 0xFFFF) {
        w = group_w;
        out = group_out;
        last = group_last;
        carry = group_carry;
        break;
      }
    }
    if (!last) return;
    // The last element read may run past the checked characters: leave it to the caller.
    p_ = last;
    o = out - 1;
#else
    (void)o;
#endif
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  Result<Bytes> finish(Bytes out) {
    if (prefix_) return out;
    skip_ws();
    if (p_ != end_) return syntax("trailing characters after the array");
    return out;
  }

  Error syntax(const std::string& what) const {
    return err("invalid JSON at offset " + std::to_string(p_ - begin_) + ": " + what);
  }

  // The extent of a JSON number at p_, or empty when there is none.
  std::string_view number_token() const {
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q == end_ || !is_digit(*q)) return {};
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && is_digit(*q)) ++q;
    }
    if (q < end_ && *q == '.') {
      const char* f = q + 1;
      if (f == end_ || !is_digit(*f)) return {};
      q = f;
      while (q < end_ && is_digit(*q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      const char* e = q + 1;
      if (e < end_ && (*e == '+' || *e == '-')) ++e;
      if (e == end_ || !is_digit(*e)) return {};
      q = e;
      while (q < end_ && is_digit(*q)) ++q;
    }
    return {p_, static_cast<std::size_t>(q - p_)};
  }

  static bool is_integer_token(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
  }

  bool literal(std::string_view word) const {
    return static_cast<std::size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word;
  }

  // What the value at p_ is, in the words of describe_json.
  Result<std::string> describe_here() const {
    if (p_ == end_) return syntax("expected a value");
    switch (*p_) {
      case '"': return std::string("a string");
      case '[': return std::string("an array");
      case '{': return std::string("an object");
      case 't':
        if (literal("true")) return std::string("the boolean true");
        break;
      case 'f':
        if (literal("false")) return std::string("the boolean false");
        break;
      case 'n':
        if (literal("null")) return std::string("null");
        break;
      default: {
        auto t = number_token();
        if (!t.empty()) return (is_integer_token(t) ? "the integer " : "the number ") + std::string(t);
      }
    }
    return syntax("expected a value");
  }

  Error element_error(std::size_t index) const {
    auto found = describe_here();
    if (!found) return err(found.error());
    return err("invalid value: found " + *found + " at index " + std::to_string(index) + ", expected " + kExpectByte);
  }

  // One element on the slow path.
  Result<std::uint8_t> read_element(std::size_t index) {
    auto t = number_token();
    if (t.empty() || !is_integer_token(t)) return element_error(index);
    std::string_view digits = t[0] == '-' ? t.substr(1) : t;
    if (t[0] == '-' && digits != "0") return element_error(index);
    if (digits.size() > 3) return element_error(index);
    unsigned v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return element_error(index);
    p_ += t.size();
    return static_cast<std::uint8_t>(v);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool prefix_;
};

}  // namespace

void append_bridge_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  // Exact length first, so the text is allocated and written once.
  std::size_t length = 1;  // "[" plus every element with its separator
  for (std::uint8_t b : bytes) length += kCells[b].len;
  const std::size_t start = out.size();
  // Three spare characters let every element be stored as four at once.
  out.resize(start + length + 3);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    const Cell& c = kCells[b];
    std::memcpy(p, c.text, 4);
    p += c.len;
  }
  p[-1] = ']';  // replaces the last comma
  out.resize(start + length);
}

std::string write_bridge_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_bridge_bytes(out, bytes);
  return out;
}

Result<Bytes> read_bridge_bytes_text(std::string_view json_text) { return TextReader(json_text).read(); }

Result<Bytes> read_bridge_bytes_prefix(std::string_view text, std::size_t& consumed) {
  TextReader reader(text, true);
  auto r = reader.read();
  consumed = r.ok() ? reader.consumed() : 0;
  return r;
}

Result<Bytes> read_bridge_bytes(const Json& value) {
  if (value.is_binary()) return Bytes(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) return err(type_detail(value, kExpectArray));
  const auto& arr = value.get_ref<const Json::array_t&>();
  Bytes out(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const Json& e = arr[i];
    std::uint64_t v;
    if (e.is_number_unsigned()) {
      v = e.get_ref<const Json::number_unsigned_t&>();
    } else if (e.is_number_integer() && e.get_ref<const Json::number_integer_t&>() >= 0) {
      v = static_cast<std::uint64_t>(e.get_ref<const Json::number_integer_t&>());
    } else {
      v = 256;
    }
    if (v > 255)
      return err("invalid value: found " + describe_json(e) + " at index " + std::to_string(i) + ", expected " + kExpectByte);
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

}  // namespace shell
