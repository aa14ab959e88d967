#include "shell/services/dialog.hpp"

#include <functional>

#include "shell/args.hpp"
#include "shell/platform.hpp"
#include "shell/services/fs.hpp"

namespace shell {

namespace {

using BadArg = std::function<Error(const Json&, std::string_view)>;

// Reads the optional `key` of `j` into `to` when it holds a value of the wanted kind.
Result<void> text_field(const Json& j, const char* key, std::string& to, const BadArg& bad) {
  if (!j.contains(key) || j[key].is_null()) return {};
  if (!j[key].is_string()) return bad(j[key], "a string");
  to = j[key].get<std::string>();
  return {};
}

Result<std::vector<DialogFilter>> filters_of(const Json& j, const BadArg& bad) {
  std::vector<DialogFilter> out;
  if (!j.contains("filters") || j["filters"].is_null()) return out;
  if (!j["filters"].is_array()) return bad(j["filters"], "a list of filters");
  for (const auto& f : j["filters"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return bad(f, "a filter {name, extensions}");
    DialogFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return bad(e, "an extension text");
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The "options" object of a call (empty when absent) and the refusal for one of its values.
Result<Json> options_object(const CommandCall& call, BadArg& bad) {
  bad = [name = call.name](const Json& v, std::string_view expected) {
    return err(args_error(name, "options", type_detail(v, expected)));
  };
  auto raw = arg_optional_json(call, "options");
  if (!raw) return err(raw.error());
  if (!*raw) return Json::object();
  if (!(*raw)->is_object()) return bad(**raw, "an object");
  return **raw;
}

Result<OpenDialogOptions> open_options(const CommandCall& call) {
  OpenDialogOptions o;
  BadArg bad;
  auto opts = options_object(call, bad);
  if (!opts) return err(opts.error());
  const Json& j = *opts;
  for (const char* key : {"multiple", "directory"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_boolean()) return bad(j[key], "a boolean");
    (std::string_view(key) == "multiple" ? o.multiple : o.directory) = j[key].get<bool>();
  }
  for (auto [key, to] : {std::pair{"title", &o.title}, std::pair{"defaultPath", &o.default_path}})
    if (auto r = text_field(j, key, *to, bad); !r) return err(r.error());
  auto filters = filters_of(j, bad);
  if (!filters) return err(filters.error());
  o.filters = std::move(*filters);
  return o;
}

Result<SaveDialogOptions> save_options(const CommandCall& call) {
  SaveDialogOptions o;
  BadArg bad;
  auto opts = options_object(call, bad);
  if (!opts) return err(opts.error());
  for (auto [key, to] : {std::pair{"title", &o.title}, std::pair{"defaultPath", &o.default_path}})
    if (auto r = text_field(*opts, key, *to, bad); !r) return err(r.error());
  auto filters = filters_of(*opts, bad);
  if (!filters) return err(filters.error());
  o.filters = std::move(*filters);
  return o;
}

// {message, title?, kind?: "info" | "warning" | "error", okLabel?, cancelLabel?}
Result<MessageDialogOptions> message_options(const CommandCall& call) {
  MessageDialogOptions o;
  auto message = arg_string(call, "message");
  if (!message) return err(message.error());
  o.message = std::move(*message);
  for (auto [key, to] : {std::pair{"title", &o.title}, std::pair{"okLabel", &o.ok_label},
                         std::pair{"cancelLabel", &o.cancel_label}}) {
    auto v = arg_optional_json(call, key);
    if (!v) return err(v.error());
    if (!*v) continue;
    if (!(*v)->is_string()) return err(args_error(call.name, key, type_detail(**v, "a string")));
    *to = (*v)->get<std::string>();
  }
  auto kind = arg_optional_json(call, "kind");
  if (!kind) return err(kind.error());
  if (*kind) {
    const Json& k = **kind;
    if (k == "info") o.kind = MessageDialogOptions::Kind::Info;
    else if (k == "warning") o.kind = MessageDialogOptions::Kind::Warning;
    else if (k == "error") o.kind = MessageDialogOptions::Kind::Error;
    else return err(args_error(call.name, "kind", type_detail(k, "\"info\", \"warning\" or \"error\"")));
  }
  return o;
}

// The path as a JSON text; a path that is not UTF-8 cannot reach the page.
std::optional<std::string> path_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<void> DialogService::init(ServiceHost& host, const Json&) {
  host_ = &host;
  return {};
}

void DialogService::call(std::string_view operation, CommandCall call) {
  ServiceHost* host = host_;
  auto admit = [host](const std::string& path, bool directory) {
    if (auto* fs = dynamic_cast<FsService*>(host->service("fs"))) fs->allow_picked(path, directory);
  };

  if (operation == "message") {
    auto options = message_options(call);
    if (!options) return call.reject(options.error());
    return host->platform().message_dialog(*options, [call = std::move(call)](Result<bool> answer) {
      if (!answer) return call.reject(answer.error());
      call.resolve(*answer);
    });
  }

  if (operation == "save") {
    auto options = save_options(call);
    if (!options) return call.reject(options.error());
    return host->platform().save_dialog(*options, [call = std::move(call), admit](Result<std::optional<std::string>> chosen) {
      if (!chosen) return call.reject(chosen.error());
      if (!*chosen) return call.resolve(nullptr);
      auto text = path_json(**chosen);
      if (!text) return call.reject("the chosen path is not valid UTF-8 text");
      admit(**chosen, false);
      call.resolve_json_text(std::move(*text));
    });
  }

  if (operation != "open") return call.reject("dialog operation " + std::string(operation) + " is not available");
  auto options = open_options(call);
  if (!options) return call.reject(options.error());
  const bool multiple = options->multiple, directory = options->directory;
  host->platform().open_dialog(*options, [call = std::move(call), admit, multiple, directory](
                                             std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) return call.resolve(nullptr);
    auto text = path_json(multiple ? Json(*picked) : Json(picked->front()));
    if (!text) return call.reject("the picked path is not valid UTF-8 text");
    for (const auto& path : *picked) admit(path, directory);
    call.resolve_json_text(std::move(*text));
  });
}

}  // namespace shell
