#include "shell/args.hpp"

#include "shell/bridge_bytes.hpp"
#include "shell/json_io.hpp"

namespace shell {

std::string args_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out;
  out.reserve(40 + command.size() + key.size() + detail.size());
  out += "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "the boolean true" : "the boolean false";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "the integer " + value.dump();
    case Json::value_t::number_float: return "the number " + value.dump();
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "an array";  // a byte array read by parse_call_args
    case Json::value_t::discarded: break;
  }
  return "an unknown value";
}

std::string type_detail(const Json& found, std::string_view expected) {
  return "invalid type: found " + describe_json(found) + ", expected " + std::string(expected);
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex(s[i + 1])) >= 0 && (lo = hex(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint32_t> channel_id(const Json& value) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string num = text.substr(prefix.size());
  if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto v = std::stoull(num);
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

namespace {

// The value under `key`, or nullptr when the key is absent. Refuses a bytes payload.
Result<const Json*> lookup(const CommandCall& call, std::string_view key) {
  if (std::holds_alternative<Bytes>(call.args))
    return err(args_error(call.name, key, bytes_payload_detail(call.name, key)));
  const Json& args = std::get<Json>(call.args);
  if (args.is_null()) return static_cast<const Json*>(nullptr);
  if (!args.is_object()) return err(args_error(call.name, key, type_detail(args, "an object of arguments")));
  auto it = args.find(std::string(key));
  if (it == args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> require(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (v.ok() && *v == nullptr) return err(args_error(call.name, key, missing_key_detail(call.name, key)));
  return v;
}

}  // namespace

Result<std::string> arg_string(const CommandCall& call, std::string_view key) {
  auto v = require(call, key);
  if (!v) return err(v.error());
  if (!(*v)->is_string()) return err(args_error(call.name, key, type_detail(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<Bytes> arg_bytes(const CommandCall& call, std::string_view key) {
  auto v = require(call, key);
  if (!v) return err(v.error());
  auto bytes = read_bridge_bytes(**v);
  if (!bytes) return err(args_error(call.name, key, bytes.error()));
  return bytes;
}

namespace {
// A byte array held as a binary value goes back to being an array of numbers.
Json plain(const Json& value) {
  if (!value.is_binary()) return value;
  Json out = Json::array();
  for (std::uint8_t b : value.get_binary()) out.push_back(b);
  return out;
}
}  // namespace

Result<Json> arg_json(const CommandCall& call, std::string_view key) {
  auto v = require(call, key);
  if (!v) return err(v.error());
  return plain(**v);
}

Result<std::optional<Json>> arg_optional_json(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return err(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<Json>{};
  return std::optional<Json>(plain(**v));
}

namespace {

inline void skip_ws(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
}

// Just past the string token at p (which is '"'), or nullptr.
const char* skip_string(const char* p, const char* end) {
  for (++p; p < end;) {
    const char c = *p++;
    if (c == '\\') {
      if (p == end) return nullptr;
      ++p;
    } else if (c == '"') {
      return p;
    }
  }
  return nullptr;
}

// Just past the JSON value at p as far as its brackets and strings go, or nullptr; the generic
// parser checks the value itself. `too_deep` is set when the value nests deeper than the limit
// (the member's value is one level below the object's).
const char* skip_value(const char* p, const char* end, bool& too_deep) {
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = skip_string(p, end);
      if (!p) return nullptr;
      if (depth == 0) return p;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth >= kMaxJsonDepth) {
        too_deep = true;
        return nullptr;
      }
    } else if (c == ']' || c == '}') {
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (c == ',' && depth == 0) {
      return p;
    }
    ++p;
  }
  return depth == 0 ? p : nullptr;
}

Result<Json> parse_generic(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return err("the call's arguments are " + v.error());
  return v;
}

Error too_deep_error() { return err("the call's arguments are " + nesting_detail()); }

}  // namespace

Result<Json> parse_call_args(std::string_view text) {
  // The object's members are taken apart here; anything unusual goes to the generic parser,
  // which also gives the verdict on text that is not JSON. The generic reader ends a value at
  // a NUL byte, so text holding one goes there whole and is refused.
  if (text.find('\0') != std::string_view::npos) return parse_generic(text);
  const char* p = text.data();
  const char* const end = p + text.size();
  skip_ws(p, end);
  if (p == end || *p != '{') return parse_generic(text);
  ++p;
  Json object = Json::object();
  skip_ws(p, end);
  if (p < end && *p == '}') {
    ++p;
    skip_ws(p, end);
    return p == end ? Result<Json>(std::move(object)) : parse_generic(text);
  }
  for (;;) {
    skip_ws(p, end);
    if (p == end || *p != '"') return parse_generic(text);
    const char* key_end = skip_string(p, end);
    if (!key_end) return parse_generic(text);
    Json key = Json::parse(p, key_end, nullptr, false);
    if (key.is_discarded()) return parse_generic(text);
    p = key_end;
    skip_ws(p, end);
    if (p == end || *p != ':') return parse_generic(text);
    ++p;
    skip_ws(p, end);
    if (p == end) return parse_generic(text);
    Json value;
    bool have = false;
    if (*p == '[') {
      std::size_t used = 0;
      auto bytes = read_bridge_bytes_prefix(std::string_view(p, static_cast<std::size_t>(end - p)), used);
      if (bytes.ok() && !bytes->empty()) {
        value = Json::binary(std::move(*bytes));
        p += used;
        have = true;
      }
    }
    if (!have) {
      bool too_deep = false;
      const char* value_end = skip_value(p, end, too_deep);
      if (too_deep) return too_deep_error();
      if (!value_end) return parse_generic(text);
      value = Json::parse(p, value_end, nullptr, false);
      if (value.is_discarded()) return parse_generic(text);
      p = value_end;
    }
    object[key.get<std::string>()] = std::move(value);
    skip_ws(p, end);
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == '}') {
      ++p;
      skip_ws(p, end);
      return p == end ? Result<Json>(std::move(object)) : parse_generic(text);
    }
    return parse_generic(text);
  }
}

}  // namespace shell
