#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "native_fs.hpp"
#include "shell/args.hpp"
#include "shell/json_io.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"
#include "shell/services/fs.hpp"

namespace shell {

namespace {

using native_fs::Location;

// The most one read call returns, so a page cannot make the shell hold gigabytes at once.
constexpr std::uint64_t kMaxRead = 64ull << 20;
// The largest file read_file and read_text_file read whole.
constexpr std::uint64_t kMaxWholeFile = 256ull << 20;
// What the replies of reads hold at once, from the read until the page has them; reads beyond
// it wait their turn.
constexpr std::uint64_t kReadBytesInFlight = 256ull << 20;

Admission& read_bytes() {
  static auto* admission = new Admission(kReadBytesInFlight);  // used until the process ends
  return *admission;
}

// Answers with the reply, which keeps its share of the read bytes until it is delivered.
void send_holding(const Responder& responder, Reply reply, std::shared_ptr<Admission::Ticket> ticket) {
  reply.hold = std::move(ticket);
  responder.send(std::move(reply));
}
// The longest line read_text_file_lines_next hands back.
constexpr std::size_t kMaxLine = 16u << 20;
// The deepest folder mkdir creates, counted from the root.
constexpr std::size_t kMaxDepth = 128;

std::size_t depth_of(std::string_view path) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (!native_fs::is_separator(path[i]) && (i == 0 || native_fs::is_separator(path[i - 1]))) ++depth;
  return depth;
}

bool valid_utf8(std::string_view b) {
  size_t i = 0;
  while (i < b.size()) {
    const unsigned c = static_cast<unsigned char>(b[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= b.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned d = static_cast<unsigned char>(b[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

std::string failed(std::string_view what, const std::string& path, const std::string& detail) {
  return "failed to " + std::string(what) + " at path: " + path + " with error: " + detail;
}

// Up to `limit` bytes from the file's position, fewer at its end, read straight into the result.
Result<Bytes> read_up_to(native_fs::File& f, const std::string& path, std::uint64_t limit) {
  Bytes out;
  out.reserve(std::size_t(limit));  // address space only until it is read into
  std::size_t got = 0;
  while (got < limit) {
    const std::size_t step = std::size_t(std::min<std::uint64_t>(limit - got, 1u << 20));
    out.resize(got + step);
    auto n = f.read(out.data() + got, step);
    if (!n) return err(failed("read file", path, n.error()));
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

std::string too_large_detail() { return "the file is larger than " + std::to_string(kMaxWholeFile >> 20) + " MiB"; }

// The whole file, of the size it had when it was opened (`size`); refused when it has grown past
// the largest whole read meanwhile.
Result<Bytes> read_all(native_fs::File& f, const std::string& path, std::uint64_t size) {
  // One byte more than the size shows whether the file has grown.
  auto bytes = read_up_to(f, path, size + 1);
  if (!bytes) return bytes;
  if (bytes->size() > size) {
    std::uint8_t buf[65536];
    for (;;) {
      if (bytes->size() > kMaxWholeFile) return err(failed("read file", path, too_large_detail()));
      auto n = f.read(buf, sizeof buf);
      if (!n) return err(failed("read file", path, n.error()));
      if (*n == 0) break;
      bytes->insert(bytes->end(), buf, buf + *n);
    }
  }
  return bytes;
}

Json metadata_json(const native_fs::Metadata& m) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"isFile", m.is_file},
              {"isDirectory", m.is_directory},
              {"isSymlink", m.is_symlink},
              {"size", m.size},
              {"mtime", m.mtime_ms},
              {"atime", m.atime_ms},
              {"birthtime", opt(m.birthtime_ms)},
              {"readonly", m.readonly},
              {"fileAttributes", opt(m.file_attributes)},
              {"dev", opt(m.dev)},
              {"ino", opt(m.ino)},
              {"mode", opt(m.mode)},
              {"nlink", opt(m.nlink)},
              {"uid", opt(m.uid)},
              {"gid", opt(m.gid)},
              {"rdev", opt(m.rdev)},
              {"blksize", opt(m.blksize)},
              {"blocks", opt(m.blocks)}};
}

// The options object of a call (empty when absent); for raw-bytes calls the "options" header.
Result<Json> options_of(const CommandCall& call) {
  if (std::holds_alternative<Bytes>(call.args)) {
    auto it = call.headers.find("options");
    if (it == call.headers.end() || it->second.empty()) return Json::object();
    auto j = parse_json(percent_decode(it->second));
    if (!j || !(j->is_object() || j->is_null()))
      return err(args_error(call.name, "options", "the options header is not a JSON object"));
    return j->is_null() ? Json::object() : std::move(*j);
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

bool non_negative(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// A non-negative integer argument (a length); `fallback` when absent, required without one.
Result<std::uint64_t> count_of(const CommandCall& call, const char* key, std::optional<std::uint64_t> fallback) {
  auto v = arg_optional_json(call, key);
  if (!v) return err(v.error());
  if (!*v) {
    if (fallback) return *fallback;
    return err(args_error(call.name, key, missing_key_detail(call.name, key)));
  }
  if (!non_negative(**v)) return err(args_error(call.name, key, type_detail(**v, "a non-negative integer")));
  return (*v)->get<std::uint64_t>();
}

// The resource id of a call: the "rid" argument, or the "rid" header of a raw-bytes call.
Result<std::uint32_t> rid_of(const CommandCall& call) {
  Json value;
  if (std::holds_alternative<Bytes>(call.args)) {
    auto it = call.headers.find("rid");
    if (it == call.headers.end()) return err(args_error(call.name, "rid", missing_key_detail(call.name, "rid")));
    auto parsed = parse_json(it->second);
    value = parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
  } else {
    auto r = arg_json(call, "rid");
    if (!r) return err(r.error());
    value = *r;
  }
  if (!non_negative(value) || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return err(args_error(call.name, "rid", type_detail(value, "a resource id")));
  return value.get<std::uint32_t>();
}

// A file the page opened; one call at a time uses it.
struct OpenFile final : Resource {
  std::mutex m;
  native_fs::File file;
  std::string path;
};

// A text file read line by line.
struct LineReader final : Resource {
  std::mutex m;
  native_fs::File file;
  std::string path;
  std::string pending;
  bool at_end = false;

  // The next line without its "\n" or "\r\n"; nothing once the file is read.
  Result<std::optional<std::string>> next() {
    for (;;) {
      const size_t nl = pending.find('\n');
      if (nl != std::string::npos || (at_end && !pending.empty())) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!valid_utf8(line)) return err(failed("read file", path, "not valid UTF-8"));
        return std::optional<std::string>(std::move(line));
      }
      if (at_end) return std::optional<std::string>();
      if (pending.size() > kMaxLine) return err(failed("read file", path, "a line is longer than 16 MiB"));
      char buf[65536];
      auto n = file.read(reinterpret_cast<std::uint8_t*>(buf), sizeof buf);
      if (!n) return err(failed("read file", path, n.error()));
      if (*n == 0) at_end = true;
      pending.append(buf, *n);
    }
  }
};

struct WatchHandle final : Resource {
  std::unique_ptr<native_fs::Watcher> watcher;
};

std::optional<std::uint32_t> channel_of(const CommandCall& call) {
  auto v = arg_optional_json(call, "onEvent");
  if (!v || !*v) return std::nullopt;
  return channel_id(**v);
}

}  // namespace

FsService::FsService(BaseDirs dirs, const ScopeLists& scope, TaskRuntime* runtime)
    : dirs_(std::move(dirs)), fixed_(true), runtime_(runtime) {
  scope_.configure(scope, dirs_);
}

Result<void> FsService::init(ServiceHost& host, const Json&) {
  host_ = &host;
  if (fixed_) return {};
  dirs_ = resolve_base_dirs(host.context().config.identifier);
  const auto& scopes = host.context().grants.global_scopes;
  auto it = scopes.find("fs");
  scope_.configure(it == scopes.end() ? ScopeLists{} : it->second, dirs_);
  return {};
}

void FsService::allow_picked(const std::string& absolute_path, bool directory) {
  if (!native_fs::is_absolute(absolute_path) || native_fs::refusal(absolute_path) ||
      absolute_path.find('\0') != std::string::npos)
    return;
  scope_.add(normalize_path(absolute_path), directory);
}

Result<CheckedPath> FsService::check(std::string_view path, std::optional<int> base_dir) const {
  if (path.find('\0') != std::string_view::npos) return err("invalid path: it contains a NUL character");
  if (auto refused = native_fs::refusal(path)) return err(std::move(*refused));
  std::string joined;
  const bool absolute = native_fs::is_absolute(path);
  if (base_dir) {
    auto folder = dirs_.folder(static_cast<BaseDirectory>(*base_dir));
    if (!folder) return err("unknown base directory " + std::to_string(*base_dir));
    joined = absolute ? std::string(path) : *folder + "/" + std::string(path);
  } else {
    if (!absolute) return err("forbidden path: " + std::string(path));
    joined = std::string(path);
  }
  std::string normalized = normalize_path(joined);
  auto base = scope_.admitted_base(normalized);
  if (!base) return err("forbidden path: " + normalized);
  return CheckedPath{std::move(normalized), std::move(base->folder), std::move(base->pinned)};
}

Result<std::string> FsService::resolve_checked(std::string_view path, std::optional<int> base_dir) const {
  auto c = check(path, base_dir);
  if (!c) return err(c.error());
  return std::move(c->path);
}

namespace {

Location location_of(const CheckedPath& c) {
  size_t skip = c.base.size();
  while (skip < c.path.size() && native_fs::is_separator(c.path[skip])) ++skip;
  std::string below = skip < c.path.size() ? c.path.substr(skip) : std::string();
  if (c.pinned.empty()) return {c.base, std::move(below)};
  // The pinned folder is walked from the root like the path below it.
  std::string walked = c.pinned.substr(std::min(c.pinned.find_first_not_of('/'), c.pinned.size()));
  if (!walked.empty() && !below.empty()) walked += '/';
  return {"/", walked + below};
}

}  // namespace

template <class Fn>
void FsService::when_bytes_fit(std::uint64_t amount, CommandCall call, Fn fn) {
  read_bytes().enter(amount, [this, call = std::move(call), fn = std::move(fn)](std::shared_ptr<Admission::Ticket> ticket) {
    off_main(call.responder, [call, fn, ticket = std::move(ticket)]() mutable { fn(call, std::move(ticket)); });
  });
}

template <class Fn>
void FsService::off_main(Responder responder, Fn fn) {
  TaskRuntime& runtime = runtime_ ? *runtime_ : TaskRuntime::global();
  try {
    runtime.spawn_blocking(std::move(fn)).then([responder](Result<void> r) {
      if (!r) responder.send(Reply::error("file operation failed: " + r.error()));
    });
  } catch (const std::exception& e) {
    responder.send(Reply::error(std::string("file operation could not be started: ") + e.what()));
  }
}

void FsService::call(std::string_view operation, CommandCall call) {
  const std::string op(operation);
  auto fail = [&](const std::string& text) { call.reject(text); };

  // One path argument `key` with the base directory under options[base_key].
  auto one_path = [&](const Json& options, const char* key, const char* base_key) -> Result<CheckedPath> {
    auto p = arg_string(call, key);
    if (!p) return err(p.error());
    auto base = base_dir_of(call, options, base_key);
    if (!base) return err(base.error());
    return check(*p, *base);
  };
  // Work that needs the call after it has been handed off.
  auto later = [&](auto fn) {
    Responder responder = call.responder;
    off_main(std::move(responder), [call = std::move(call), fn = std::move(fn)]() mutable { fn(call); });
  };
  auto add_resource = [](const CommandCall& c, std::shared_ptr<Resource> r) {
    auto rid = ResourceTable::global().add(std::move(r));
    if (!rid) return c.reject(rid.error());
    c.resolve(*rid);
  };

  auto options = options_of(call);
  if (!options) return fail(options.error());
  const Json& opts = *options;

  if (op == "read_file" || op == "read_text_file" || op == "read_text_file_lines") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    return later([this, path = *path, op, add_resource](const CommandCall& c) {
      native_fs::OpenOptions o;
      o.read = true;
      auto f = native_fs::open_file(location_of(path), o);
      if (!f) return c.reject(failed("open file", path.path, f.error()));
      if (op == "read_text_file_lines") {
        auto r = std::make_shared<LineReader>();
        r->file = std::move(*f);
        r->path = path.path;
        return add_resource(c, std::move(r));
      }
      auto st = f->stat();
      if (!st) return c.reject(failed("read file", path.path, st.error()));
      if (st->size > kMaxWholeFile) return c.reject(failed("read file", path.path, too_large_detail()));
      auto file = std::make_shared<native_fs::File>(std::move(*f));
      const std::uint64_t size = st->size;
      when_bytes_fit(size, c, [file, path, op, size](const CommandCall& c, std::shared_ptr<Admission::Ticket> ticket) {
        auto bytes = read_all(*file, path.path, size);
        if (!bytes) return c.reject(bytes.error());
        if (op == "read_file") return send_holding(c.responder, Reply::raw(std::move(*bytes)), std::move(ticket));
        std::string text(bytes->begin(), bytes->end());
        Bytes().swap(*bytes);
        if (!valid_utf8(text)) return c.reject(failed("read file", path.path, "not valid UTF-8"));
        send_holding(c.responder, Reply::json(text), std::move(ticket));
      });
    });
  }

  if (op == "exists" || op == "stat" || op == "lstat" || op == "read_dir") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    return later([path = *path, op](const CommandCall& c) {
      const Location at = location_of(path);
      if (op == "read_dir") {
        auto entries = native_fs::read_dir(at);
        if (!entries) return c.reject(failed("read directory", path.path, entries.error()));
        Json out = Json::array();
        for (const auto& e : *entries)
          out.push_back({{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}});
        return c.resolve(out);
      }
      auto m = native_fs::metadata(at, op != "stat");
      if (op == "exists") {
        if (!m) return c.reject(failed("check", path.path, m.error()));
        return c.resolve(m->has_value());
      }
      if (!m) return c.reject(failed("get metadata of", path.path, m.error()));
      if (!*m) return c.reject(failed("get metadata of", path.path, std::strerror(ENOENT)));
      c.resolve(metadata_json(**m));
    });
  }

  if (op == "write_file" || op == "write_text_file") {
    Result<CheckedPath> path = err("");
    Bytes data;
    if (op == "write_file" && std::holds_alternative<Bytes>(call.args)) {
      auto h = call.headers.find("path");
      if (h == call.headers.end()) return fail(args_error(call.name, "path", missing_key_detail(call.name, "path")));
      auto base = base_dir_of(call, opts, "baseDir");
      if (!base) return fail(base.error());
      path = check(percent_decode(h->second), *base);
      if (path) data = std::move(std::get<Bytes>(call.args));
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
    native_fs::OpenOptions o;
    o.write = true;
    auto append = flag_of(call, opts, "append", false);
    if (!append) return fail(append.error());
    auto create = flag_of(call, opts, "create", true);
    if (!create) return fail(create.error());
    o.append = *append;
    o.truncate = !*append;
    o.create = *create;
    return later([path = *path, data = std::move(data), o](const CommandCall& c) {
      auto f = native_fs::open_file(location_of(path), o);
      if (!f) return c.reject(failed("open file", path.path, f.error()));
      auto w = f->write(data.data(), data.size());
      if (!w) return c.reject(failed("write file", path.path, w.error()));
      auto closed = f->close();
      if (!closed) return c.reject(failed("write file", path.path, closed.error()));
      c.resolve(nullptr);
    });
  }

  if (op == "open" || op == "create") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    native_fs::OpenOptions o;
    if (op == "create") {
      o.read = o.write = o.create = o.truncate = true;
    } else {
      struct Flag {
        const char* key;
        bool* to;
      } flags[] = {{"read", &o.read},     {"write", &o.write},   {"append", &o.append},
                   {"truncate", &o.truncate}, {"create", &o.create}, {"createNew", &o.create_new}};
      for (const auto& f : flags) {
        auto v = flag_of(call, opts, f.key, false);
        if (!v) return fail(v.error());
        *f.to = *v;
      }
      if (!o.read && !o.write && !o.append) o.read = true;
    }
    if (opts.contains("mode") && !opts["mode"].is_null()) {
      if (!non_negative(opts["mode"]) || opts["mode"].get<std::uint64_t>() > 07777)
        return fail(args_error(call.name, "options", type_detail(opts["mode"], "permission bits")));
      o.mode = opts["mode"].get<std::uint32_t>();
    }
    return later([path = *path, o, add_resource](const CommandCall& c) {
      auto f = native_fs::open_file(location_of(path), o);
      if (!f) return c.reject(failed("open file", path.path, f.error()));
      auto r = std::make_shared<OpenFile>();
      r->file = std::move(*f);
      r->path = path.path;
      add_resource(c, std::move(r));
    });
  }

  if (op == "truncate") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    auto len = count_of(call, "len", 0);
    if (!len) return fail(len.error());
    return later([path = *path, len = *len](const CommandCall& c) {
      native_fs::OpenOptions o;
      o.write = true;
      auto f = native_fs::open_file(location_of(path), o);
      if (!f) return c.reject(failed("open file", path.path, f.error()));
      auto t = f->truncate(len);
      if (!t) return c.reject(failed("truncate file", path.path, t.error()));
      c.resolve(nullptr);
    });
  }

  if (op == "read" || op == "write" || op == "seek" || op == "fstat" || op == "ftruncate") {
    auto rid = rid_of(call);
    if (!rid) return fail(rid.error());
    auto file = ResourceTable::global().get<OpenFile>(*rid);
    if (!file) return fail("resource id " + std::to_string(*rid) + " is invalid");
    if (op == "read") {
      auto len = count_of(call, "len", std::nullopt);
      if (!len) return fail(len.error());
      if (*len > kMaxRead) return fail(args_error(call.name, "len", "at most 67108864 bytes are read at once"));
      const std::uint64_t want = *len;
      return when_bytes_fit(want, std::move(call), [file, want](const CommandCall& c, std::shared_ptr<Admission::Ticket> ticket) {
        std::lock_guard lock(file->m);
        auto out = read_up_to(file->file, file->path, want);
        if (!out) return c.reject(out.error());
        out->shrink_to_fit();
        ticket->shrink(out->size());
        send_holding(c.responder, Reply::raw(std::move(*out)), std::move(ticket));
      });
    }
    if (op == "write") {
      Bytes data;
      if (std::holds_alternative<Bytes>(call.args)) {
        data = std::move(std::get<Bytes>(call.args));
      } else {
        auto b = arg_bytes(call, "data");
        if (!b) return fail(b.error());
        data = std::move(*b);
      }
      return later([file, data = std::move(data)](const CommandCall& c) {
        std::lock_guard lock(file->m);
        auto w = file->file.write(data.data(), data.size());
        if (!w) return c.reject(failed("write file", file->path, w.error()));
        c.resolve(data.size());
      });
    }
    if (op == "seek") {
      auto offset = arg_json(call, "offset");
      if (!offset) return fail(offset.error());
      if (!offset->is_number_integer()) return fail(args_error(call.name, "offset", type_detail(*offset, "an integer")));
      auto whence = arg_json(call, "whence");
      if (!whence) return fail(whence.error());
      if (!non_negative(*whence) || whence->get<std::uint64_t>() > 2)
        return fail(args_error(call.name, "whence", type_detail(*whence, "0 (start), 1 (current) or 2 (end)")));
      const auto w = static_cast<native_fs::File::Whence>(whence->get<int>());
      return later([file, offset = offset->get<std::int64_t>(), w](const CommandCall& c) {
        std::lock_guard lock(file->m);
        auto at = file->file.seek(offset, w);
        if (!at) return c.reject(failed("seek file", file->path, at.error()));
        c.resolve(*at);
      });
    }
    if (op == "fstat") {
      return later([file](const CommandCall& c) {
        std::lock_guard lock(file->m);
        auto m = file->file.stat();
        if (!m) return c.reject(failed("get metadata of", file->path, m.error()));
        c.resolve(metadata_json(*m));
      });
    }
    auto len = count_of(call, "len", 0);
    if (!len) return fail(len.error());
    return later([file, len = *len](const CommandCall& c) {
      std::lock_guard lock(file->m);
      auto t = file->file.truncate(len);
      if (!t) return c.reject(failed("truncate file", file->path, t.error()));
      c.resolve(nullptr);
    });
  }

  if (op == "read_text_file_lines_next") {
    auto rid = rid_of(call);
    if (!rid) return fail(rid.error());
    auto reader = ResourceTable::global().get<LineReader>(*rid);
    if (!reader) return fail("resource id " + std::to_string(*rid) + " is invalid");
    return later([reader, rid = *rid](const CommandCall& c) {
      std::lock_guard lock(reader->m);
      auto line = reader->next();
      if (!line) return c.reject(line.error());
      if (!*line) {
        ResourceTable::global().close(rid);
        return c.resolve(nullptr);
      }
      c.resolve(**line);
    });
  }

  if (op == "mkdir" || op == "remove") {
    auto path = one_path(opts, "path", "baseDir");
    if (!path) return fail(path.error());
    auto recursive = flag_of(call, opts, "recursive", false);
    if (!recursive) return fail(recursive.error());
    if (op == "mkdir" && depth_of(path->path) > kMaxDepth)
      return fail(failed("create directory", path->path,
                         "the path is more than " + std::to_string(kMaxDepth) + " folders deep"));
    return later([path = *path, recursive = *recursive, op](const CommandCall& c) {
      const Location at = location_of(path);
      if (op == "mkdir") {
        auto r = native_fs::make_dir(at, recursive);
        if (!r) return c.reject(failed("create directory", path.path, r.error()));
      } else {
        auto r = native_fs::remove(at, recursive);
        if (!r) return c.reject(failed("remove", path.path, r.error()));
      }
      c.resolve(nullptr);
    });
  }

  if (op == "rename" || op == "copy_file") {
    const bool rename = op == "rename";
    auto from = one_path(opts, rename ? "oldPath" : "fromPath", rename ? "oldPathBaseDir" : "fromPathBaseDir");
    if (!from) return fail(from.error());
    auto to = one_path(opts, rename ? "newPath" : "toPath", rename ? "newPathBaseDir" : "toPathBaseDir");
    if (!to) return fail(to.error());
    return later([from = *from, to = *to, rename](const CommandCall& c) {
      auto refuse = [&](const std::string& detail) {
        c.reject(std::string(rename ? "failed to rename " : "failed to copy ") + from.path + " to " + to.path +
                 " with error: " + detail);
      };
      if (rename) {
        auto r = native_fs::rename(location_of(from), location_of(to));
        if (!r) return refuse(r.error());
        return c.resolve(nullptr);
      }
      native_fs::OpenOptions in_opts, out_opts;
      in_opts.read = true;
      auto in = native_fs::open_file(location_of(from), in_opts);
      if (!in) return refuse(in.error());
      auto st = in->stat();
      if (!st) return refuse(st.error());
      // Emptied only once it is known to be another file than the source, however it is named.
      out_opts.write = out_opts.create = true;
      if (st->mode) out_opts.mode = *st->mode & 07777;
      auto out = native_fs::open_file(location_of(to), out_opts);
      if (!out) return refuse(out.error());
      auto out_st = out->stat();
      if (!out_st) return refuse(out_st.error());
      if (st->dev && st->ino && st->dev == out_st->dev && st->ino == out_st->ino)
        return refuse("the source and the destination are the same file");
      if (auto t = out->truncate(0); !t) return refuse(t.error());
      std::uint8_t buf[65536];
      for (;;) {
        auto n = in->read(buf, sizeof buf);
        if (!n) return refuse(n.error());
        if (*n == 0) break;
        auto w = out->write(buf, *n);
        if (!w) return refuse(w.error());
      }
      auto closed = out->close();
      if (!closed) return refuse(closed.error());
      c.resolve(nullptr);
    });
  }

  if (op == "watch") {
    auto paths = arg_json(call, "paths");
    if (!paths) return fail(paths.error());
    if (paths->is_string()) *paths = Json::array({*paths});
    if (!paths->is_array() || paths->empty())
      return fail(args_error(call.name, "paths", type_detail(*paths, "a path or a list of paths")));
    auto channel = channel_of(call);
    if (!channel) return fail(args_error(call.name, "onEvent", "expected a channel"));
    auto base = base_dir_of(call, opts, "baseDir");
    if (!base) return fail(base.error());
    auto recursive = flag_of(call, opts, "recursive", false);
    if (!recursive) return fail(recursive.error());
    std::vector<CheckedPath> checked;
    for (const auto& p : *paths) {
      if (!p.is_string()) return fail(args_error(call.name, "paths", type_detail(p, "a path")));
      auto c = check(p.get<std::string>(), *base);
      if (!c) return fail(c.error());
      checked.push_back(std::move(*c));
    }
    if (!host_) return fail("fs operation watch needs a running application");
    return later([this, checked = std::move(checked), recursive = *recursive, id = *channel,
                  add_resource](const CommandCall& c) {
      std::vector<Location> targets;
      for (const auto& p : checked) targets.push_back(location_of(p));
      ServiceHost* host = host_;
      // Only changes to paths the scope admits reach the page.
      auto w = native_fs::watch(targets, recursive, [this, host, id](const std::string& kind, const std::vector<std::string>& changed) {
        Json paths = Json::array();
        for (const auto& p : changed)
          if (scope_.admits(p)) paths.push_back(p);
        if (paths.empty()) return;
        Json message = {{"kind", kind}, {"paths", std::move(paths)}};
        host->post_main([host, id, message = std::move(message)] { host->send_channel(id, message); });
      });
      if (!w) return c.reject(failed("watch", checked.front().path, w.error()));
      auto h = std::make_shared<WatchHandle>();
      h->watcher = std::move(*w);
      add_resource(c, std::move(h));
    });
  }

  if (op == "unwatch") {
    auto rid = rid_of(call);
    if (!rid) return fail(rid.error());
    if (!ResourceTable::global().get<WatchHandle>(*rid)) return fail("resource id " + std::to_string(*rid) + " is invalid");
    return later([rid = *rid](const CommandCall& c) {
      ResourceTable::global().close(rid);
      c.resolve(nullptr);
    });
  }

  fail("fs operation " + op + " is not available");
}

}  // namespace shell
