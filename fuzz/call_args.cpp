// A call's argument text as the transport reads it, the argument readers over the result, and
// the percent-decoding of call headers; every reply written from what came in must be JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/args.hpp"
#include "shell/json_io.hpp"

namespace {

// Byte arrays held as binary values, back to arrays of numbers.
shell::Json plain(const shell::Json& v) {
  if (!v.is_object()) return v;
  shell::Json out = shell::Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_binary()) {
      shell::Json a = shell::Json::array();
      for (auto b : it->get_binary()) a.push_back(b);
      out[it.key()] = std::move(a);
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

void must_be_json(const shell::Reply& reply) {
  if (shell::Json::parse(reply.json_text, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = shell::parse_call_args(text);
  auto generic = shell::parse_json(text);
  if (args.ok() != generic.ok()) std::abort();
  if (args.ok()) {
    if (plain(*args) != *generic) std::abort();
    shell::CommandCall call;
    call.name = std::string(text.substr(0, 16));
    call.args = std::move(*args);
    for (const char* key : {"path", "options", "data", "docxBytes"}) {
      auto s = shell::arg_string(call, key);
      must_be_json(s.ok() ? shell::Reply::json(*s) : shell::Reply::error(s.error()));
      auto bytes = shell::arg_bytes(call, key);
      if (!bytes.ok()) must_be_json(shell::Reply::error(bytes.error()));
      auto value = shell::arg_optional_json(call, key);
      if (value.ok() && *value) must_be_json(shell::Reply::json(**value));
    }
  }

  // Header values: what the page wrote, decoded, then refused or echoed in a reply.
  const std::string decoded = shell::percent_decode(text);
  if (decoded.size() > size) std::abort();
  must_be_json(shell::Reply::error("Command " + decoded + " not found"));
  must_be_json(shell::Reply::json(shell::Json{{"path", decoded}}));
  return 0;
}
