#include "shell/services/dialog.hpp"

#include "shell/args.hpp"
#include "shell/platform.hpp"
#include "shell/services/fs.hpp"

namespace shell {

namespace {

Result<OpenDialogOptions> open_options(const CommandCall& call) {
  OpenDialogOptions o;
  auto raw = arg_optional_json(call, "options");
  if (!raw) return err(raw.error());
  if (!*raw) return o;
  const Json& j = **raw;
  auto bad = [&](const Json& v, std::string_view expected) { return err(args_error(call.name, "options", type_detail(v, expected))); };
  if (!j.is_object()) return bad(j, "an object");
  for (const char* key : {"multiple", "directory"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_boolean()) return bad(j[key], "a boolean");
    (std::string_view(key) == "multiple" ? o.multiple : o.directory) = j[key].get<bool>();
  }
  for (const char* key : {"title", "defaultPath"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return bad(j[key], "a string");
    (std::string_view(key) == "title" ? o.title : o.default_path) = j[key].get<std::string>();
  }
  if (j.contains("filters") && !j["filters"].is_null()) {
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
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

}  // namespace

Result<void> DialogService::init(ServiceHost& host, const Json&) {
  host_ = &host;
  return {};
}

void DialogService::call(std::string_view operation, CommandCall call) {
  if (operation != "open") {
    if (operation == "message" || operation == "save")
      return call.reject("dialog operation " + std::string(operation) + " is not available on this platform");
    return call.reject("dialog operation " + std::string(operation) + " is not available");
  }
  auto options = open_options(call);
  if (!options) return call.reject(options.error());
  const bool multiple = options->multiple, directory = options->directory;
  ServiceHost* host = host_;
  host->platform().open_dialog(*options, [host, call = std::move(call), multiple, directory](
                                             std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) return call.resolve(nullptr);
    std::string text;
    try {
      text = multiple ? Json(*picked).dump() : Json(picked->front()).dump();
    } catch (const Json::exception&) {
      return call.reject("the picked path is not valid UTF-8 text");
    }
    if (auto* fs = dynamic_cast<FsService*>(host->service("fs")))
      for (const auto& path : *picked) fs->allow_picked(path, directory);
    call.resolve_json_text(std::move(text));
  });
}

}  // namespace shell
