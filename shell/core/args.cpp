#include "shell/args.hpp"

#include "shell/bridge_bytes.hpp"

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
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: break;
  }
  return "an unknown value";
}

std::string type_detail(const Json& found, std::string_view expected) {
  return "invalid type: found " + describe_json(found) + ", expected " + std::string(expected);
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

Result<Json> arg_json(const CommandCall& call, std::string_view key) {
  auto v = require(call, key);
  if (!v) return err(v.error());
  return Json(**v);
}

Result<std::optional<Json>> arg_optional_json(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key);
  if (!v) return err(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<Json>{};
  return std::optional<Json>(**v);
}

}  // namespace shell
