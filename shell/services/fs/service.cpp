#include <filesystem>
#include <system_error>
#include <thread>

#include "file_io.hpp"
#include "shell/args.hpp"
#include "shell/services/fs.hpp"

namespace shell {

namespace {

// Runs file work off the main thread; the reply travels back through the responder. A value
// that cannot be written as JSON (a file name that is not UTF-8) still gets an answer.
template <class Fn>
void off_main(Responder responder, Fn fn) {
  std::thread([responder = std::move(responder), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      responder.send(Reply::error(std::string("file operation failed: ") + e.what()));
    }
  }).detach();
}

bool valid_utf8(const Bytes& b) {
  size_t i = 0;
  while (i < b.size()) {
    const unsigned c = b[i];
    size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= b.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// The options object of a call (empty when absent); for raw-bytes calls the "options" header.
Result<Json> options_of(const CommandCall& call) {
  if (std::holds_alternative<Bytes>(call.args)) {
    auto it = call.headers.find("options");
    if (it == call.headers.end() || it->second.empty()) return Json::object();
    Json j = Json::parse(percent_decode(it->second), nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null()))
      return err(args_error(call.name, "options", "the options header is not a JSON object"));
    return j.is_null() ? Json::object() : j;
  }
  auto o = arg_optional_json(call, "options");
  if (!o) return err(o.error());
  if (!*o) return Json::object();
  if (!(*o)->is_object()) return err(args_error(call.name, "options", type_detail(**o, "an object")));
  return **o;
}

Result<std::optional<int>> base_dir_of(const CommandCall& call, const Json& options, const char* key) {
  if (!options.contains(key) || options[key].is_null()) return std::optional<int>();
  const Json& v = options[key];
  if (!v.is_number_integer()) return err(args_error(call.name, "options", type_detail(v, "a base directory number")));
  return std::optional<int>(v.get<int>());
}

Result<bool> flag_of(const CommandCall& call, const Json& options, const char* key, bool fallback) {
  if (!options.contains(key) || options[key].is_null()) return fallback;
  if (!options[key].is_boolean()) return err(args_error(call.name, "options", type_detail(options[key], "a boolean")));
  return options[key].get<bool>();
}

}  // namespace

FsService::FsService(BaseDirs dirs, const ScopeLists& scope) : dirs_(std::move(dirs)), fixed_(true) {
  scope_.configure(scope, dirs_);
}

Result<void> FsService::init(ServiceHost& host, const Json&) {
  if (fixed_) return {};
  dirs_ = resolve_base_dirs(host.context().config.identifier);
  const auto& scopes = host.context().grants.global_scopes;
  auto it = scopes.find("fs");
  scope_.configure(it == scopes.end() ? ScopeLists{} : it->second, dirs_);
  return {};
}

void FsService::allow_picked(const std::string& absolute_path, bool directory) {
  if (absolute_path.empty() || absolute_path[0] != '/' || absolute_path.find('\0') != std::string::npos) return;
  scope_.add(normalize_path(absolute_path), directory);
}

Result<std::string> FsService::resolve_checked(std::string_view path, std::optional<int> base_dir) const {
  if (path.find('\0') != std::string_view::npos) return err("invalid path: it contains a NUL character");
  std::string joined;
  if (base_dir) {
    auto folder = dirs_.folder(static_cast<BaseDirectory>(*base_dir));
    if (!folder) return err("unknown base directory " + std::to_string(*base_dir));
    joined = (!path.empty() && path[0] == '/') ? std::string(path) : *folder + "/" + std::string(path);
  } else {
    if (path.empty() || path[0] != '/') return err("forbidden path: " + std::string(path));
    joined = std::string(path);
  }
  std::string normalized = normalize_path(joined);
  if (!scope_.admits(normalized)) return err("forbidden path: " + normalized);
  return normalized;
}

void FsService::call(std::string_view operation, CommandCall call) {
  const std::string op(operation);
  auto fail = [&](const std::string& text) { call.reject(text); };

  // One path argument `key` with the base directory under options[base_key].
  auto one_path = [&](const Json& options, const char* key, const char* base_key) -> Result<std::string> {
    auto p = arg_string(call, key);
    if (!p) return err(p.error());
    auto base = base_dir_of(call, options, base_key);
    if (!base) return err(base.error());
    return resolve_checked(*p, *base);
  };

  auto options = options_of(call);
  if (!options) return fail(options.error());
  const Json& opts = *options;

  if (op == "read_file" || op == "read_text_file") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    const bool text = op == "read_text_file";
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), path = *path, text] {
      auto bytes = fsio::read_all(path);
      if (!bytes) return call.reject(bytes.error());
      if (!text) return call.resolve_bytes(std::move(*bytes));
      if (!valid_utf8(*bytes)) return call.reject("failed to read file at path: " + path + " with error: not valid UTF-8");
      call.resolve(std::string(bytes->begin(), bytes->end()));
    });
    return;
  }

  if (op == "exists" || op == "stat" || op == "lstat" || op == "read_dir") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), path = *path, op] {
      if (op == "exists") {
        auto found = fsio::exists(path);
        if (!found) return call.reject(found.error());
        return call.resolve(*found);
      }
      if (op == "stat" || op == "lstat") {
        auto meta = fsio::metadata(path, op == "stat");
        if (!meta) return call.reject(meta.error());
        return call.resolve(*meta);
      }
      std::error_code ec;
      Json entries = Json::array();
      std::filesystem::directory_iterator it(path, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const auto link = it->symlink_status(e2);
        const auto target = it->status(e2);
        entries.push_back({{"name", it->path().filename().string()},
                           {"isDirectory", std::filesystem::is_directory(target)},
                           {"isFile", std::filesystem::is_regular_file(target)},
                           {"isSymlink", std::filesystem::is_symlink(link)}});
      }
      if (ec) return call.reject("failed to read directory at path: " + path + " with error: " + ec.message());
      call.resolve(entries);
    });
    return;
  }

  if (op == "write_file" || op == "write_text_file") {
    Result<std::string> path = err("");
    Bytes data;
    if (op == "write_file" && std::holds_alternative<Bytes>(call.args)) {
      auto h = call.headers.find("path");
      if (h == call.headers.end()) return fail(args_error(call.name, "path", missing_key_detail(call.name, "path")));
      auto base = base_dir_of(call, opts, "baseDir");
      if (!base) return fail(base.error());
      path = resolve_checked(percent_decode(h->second), *base);
      if (path) data = std::get<Bytes>(call.args);
    } else {
      path = one_path(opts, "path", "baseDir");
      if (path) {
        if (op == "write_file") {
          auto b = arg_bytes(call, "data");
          if (!b) return fail(b.error());
          data = std::move(*b);
        } else {
          auto s = arg_string(call, "data");
          if (!s) return fail(s.error());
          data.assign(s->begin(), s->end());
        }
      }
    }
    if (!path) return fail(path.error());
    auto append = flag_of(call, opts, "append", false);
    if (!append) return fail(append.error());
    auto create = flag_of(call, opts, "create", true);
    if (!create) return fail(create.error());
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), path = *path, data = std::move(data), append = *append, create = *create] {
      auto r = fsio::write_all(path, data.data(), data.size(), append, create);
      if (!r) return call.reject(r.error());
      call.resolve(nullptr);
    });
    return;
  }

  if (op == "mkdir" || op == "remove") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    auto recursive = flag_of(call, opts, "recursive", false);
    if (!recursive) return fail(recursive.error());
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), path = *path, recursive = *recursive, op] {
      std::error_code ec;
      if (op == "mkdir") {
        if (recursive) std::filesystem::create_directories(path, ec);
        if (ec) return call.reject("failed to create directory at path: " + path + " with error: " + ec.message());
        if (!recursive)
          if (auto r = fsio::make_dir(path); !r) return call.reject(r.error());
      } else {
        if (recursive) std::filesystem::remove_all(path, ec);
        else if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) return call.reject("failed to remove path: " + path + " with error: " + ec.message());
      }
      call.resolve(nullptr);
    });
    return;
  }

  if (op == "rename" || op == "copy_file") {
    const bool rename = op == "rename";
    auto from = one_path(opts, rename ? "oldPath" : "fromPath", rename ? "oldPathBaseDir" : "fromPathBaseDir");
    if (!from) return fail(from.error());
    auto to = one_path(opts, rename ? "newPath" : "toPath", rename ? "newPathBaseDir" : "toPathBaseDir");
    if (!to) return fail(to.error());
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), from = *from, to = *to, rename] {
      std::error_code ec;
      if (rename) std::filesystem::rename(from, to, ec);
      else std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return call.reject(std::string(rename ? "failed to rename " : "failed to copy ") + from + " to " + to +
                                 " with error: " + ec.message());
      call.resolve(nullptr);
    });
    return;
  }

  fail("fs operation " + op + " is not available");
}

}  // namespace shell
