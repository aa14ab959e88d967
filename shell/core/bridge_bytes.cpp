#include "shell/bridge_bytes.hpp"

#include <array>
#include <cstring>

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

constexpr const char* kExpectArray = "an array of integers from 0 to 255";
constexpr const char* kExpectByte = "an integer from 0 to 255";

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

class TextReader {
 public:
  explicit TextReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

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
    out.reserve(static_cast<std::size_t>(end_ - p_) / 3 + 8);
    for (;;) {
      // Common case: one to three digits, then "," or "]".
      if (p_ + 4 <= end_ && is_digit(p_[0])) {
        unsigned v = static_cast<unsigned>(p_[0] - '0');
        const char* q = p_ + 1;
        if (is_digit(*q) && v != 0) {
          v = v * 10 + static_cast<unsigned>(*q++ - '0');
          if (is_digit(*q)) {
            v = v * 10 + static_cast<unsigned>(*q++ - '0');
            if (v > 255 || is_digit(*q)) return element_error(out.size());
          }
        }
        char c = *q;
        if (c == ',') {
          out.push_back(static_cast<std::uint8_t>(v));
          p_ = q + 1;
          continue;
        }
        if (c == ']') {
          out.push_back(static_cast<std::uint8_t>(v));
          p_ = q + 1;
          return finish(std::move(out));
        }
      }
      // Everything else: whitespace, the last few characters, refusals.
      skip_ws();
      auto v = read_element(out.size());
      if (!v) return err(v.error());
      out.push_back(*v);
      skip_ws();
      if (p_ == end_) return syntax("expected ',' or ']'");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return finish(std::move(out));
      }
      return syntax("expected ',' or ']'");
    }
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  Result<Bytes> finish(Bytes out) {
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
};

}  // namespace

void append_bridge_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + 2 + bytes.size() * 4);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    const Cell& c = kCells[b];
    std::memcpy(p, c.text, 4);
    p += c.len;
  }
  p[-1] = ']';  // replaces the last comma
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string write_bridge_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_bridge_bytes(out, bytes);
  return out;
}

Result<Bytes> read_bridge_bytes_text(std::string_view json_text) { return TextReader(json_text).read(); }

Result<Bytes> read_bridge_bytes(const Json& value) {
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
