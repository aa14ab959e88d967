#pragma once
// The file service ("plugin:fs|..."): file and folder operations on paths that the file scope
// admits.
//
// Every path is resolved against the base directory the call names (options.baseDir, or the
// operation's own *BaseDir options) and normalised ("." and ".." resolved) before it is matched;
// a path outside the scope, or one whose real location (links followed) lies outside it, is
// refused with "forbidden path: " + the resolved path and nothing is read or written. What
// passes is opened below the folder the admitting pattern starts from without following any
// link ("... with error: the path runs through a symbolic link"), and only regular files are
// read or written ("... with error: not a regular file"). File work runs on the task runtime's
// blocking pool; a call that cannot run there is answered with an error.
//
// Operations:
//   read_file       {path, options?}                 -> raw bytes
//   read_text_file  {path, options?}                 -> text
//   read_text_file_lines {path, options?}            -> rid of a line reader
//   read_text_file_lines_next {rid}                  -> the next line without its "\n" or "\r\n",
//                                                       or null at the end (the reader is closed)
//   exists          {path, options?}                 -> boolean (a link counts as itself)
//   stat, lstat     {path, options?}                 -> {isFile, isDirectory, isSymlink, size, mtime, atime, ...}
//   read_dir        {path, options?}                 -> [{name, isFile, isDirectory, isSymlink}]
//   write_file      {path, data: byte array, options?: {baseDir, append, create}}
//                   or raw bytes with the headers "path" (percent-encoded) and "options" (JSON)
//   write_text_file {path, data: text, options?: {baseDir, append, create}}
//   open            {path, options?: {baseDir, read, write, append, truncate, create, createNew, mode}}
//                                                    -> rid of an open file (read-only by default)
//   create          {path, options?: {baseDir, mode}} -> rid: read and write, created or emptied
//   read            {rid, len}                       -> raw bytes, fewer at the end, none past it
//   write           {rid, data: byte array} or raw bytes with the header "rid" -> bytes written
//   seek            {rid, offset, whence: 0 start | 1 current | 2 end} -> the new position
//   fstat           {rid}                            -> as stat
//   ftruncate       {rid, len?}, truncate {path, len?, options?} -> null (len 0 by default)
//   mkdir           {path, options?: {baseDir, recursive}}
//   remove          {path, options?: {baseDir, recursive}}
//   rename          {oldPath, newPath, options?: {oldPathBaseDir, newPathBaseDir}}
//   copy_file       {fromPath, toPath, options?: {fromPathBaseDir, toPathBaseDir}}
//   watch           {paths, onEvent: channel, options?: {baseDir, recursive}} -> rid; every change
//                   of a path the scope admits is sent to the channel as {kind, paths}, kind being
//                   "create", "modify", "remove" or "rename"
//   unwatch         {rid}                            -> null
// Open files, line readers and watchers end with "plugin:resources|close" {rid}.
// Other operations answer "fs operation OP is not available".
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/result.hpp"
#include "shell/service.hpp"

namespace shell {
class TaskRuntime;
}

namespace shell {

// Base directories as the page names them (options.baseDir).
enum class BaseDirectory : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

// The folders behind the base directories this shell offers; an empty text is a folder that
// could not be determined (it then admits nothing and resolves nothing).
struct BaseDirs {
  std::string app_config, app_data, app_local_data, app_cache, app_log;
  std::string resource;  // the folder that holds the executable
  std::string download;

  // The folder of a base directory, or nothing when this shell does not offer it.
  std::optional<std::string> folder(BaseDirectory dir) const;
  // The folder of a scope variable ("APPDATA", "RESOURCE", ...), or nothing.
  std::optional<std::string> variable(std::string_view name) const;
};

// The application's folders of `identifier` under the XDG folders of the environment, the
// folder of the running executable, and the user's download folder.
BaseDirs resolve_base_dirs(std::string_view identifier);

// "." and ".." resolved, repeated and trailing separators dropped; the path must be absolute.
std::string normalize_path(std::string_view absolute_path);

// The folder an admitted path is opened below: the folder that the admitting pattern starts from,
// written as the path writes it. For the folder of a picked path (POSIX), also where that folder
// was at the pick, links resolved: it is then reached from the root without following any link,
// so a folder or link swapped in for it later is never used.
struct AdmittedBase {
  std::string folder;
  std::string pinned;  // empty: `folder` is opened as it is named
};

// The scope of the file service: allow and deny patterns ({"path": "$VAR/..."}) and the paths
// added at run time. Matching ignores the case of ASCII letters on Windows and is exact
// elsewhere; "*" and "?" never match a separator, "**" matches any depth. Thread-safe.
class FsScope {
 public:
  // Replaces the patterns (the added paths stay).
  void configure(const ScopeLists& lists, const BaseDirs& dirs);

  // When a deny pattern does not match and an allow pattern or an added path does, both for
  // the normalised path as given and for its real location with links followed: the folder
  // that the admitting pattern starts from (its variable's folder, or the folder of an added
  // path). Files are opened below that folder without following links. Nothing when the path
  // is refused.
  std::optional<AdmittedBase> admitted_base(const std::string& normalized_path) const;
  bool admits(const std::string& normalized_path) const { return admitted_base(normalized_path).has_value(); }

  // Adds a file (only that path) or a folder (the folder and the entries directly inside it).
  void add(const std::string& normalized_path, bool directory);

 private:
  struct Token {
    enum Kind { Literal, Star, DoubleStar, Question } kind;
    std::string text;
  };
  using Tokens = std::vector<Token>;
  struct Pattern {
    std::string base;
    Tokens tokens;
    std::string pinned;  // see AdmittedBase
  };
  static void compile(const std::string& text, const BaseDirs& dirs, std::vector<Pattern>& out);
  static bool match(const Tokens& p, size_t pi, std::string_view s, size_t si);
  static const Pattern* longest_match(const std::vector<Pattern>& list, const std::string& path);
  const Pattern* admitting(const std::string& path) const;

  std::vector<Pattern> allow_, deny_;
  mutable std::mutex mutex_;
  std::vector<Pattern> added_;
};

// A path the scope admitted: the normalised path and the folder it is opened below.
struct CheckedPath {
  std::string path;
  std::string base;
  std::string pinned;  // see AdmittedBase
};

class FsService final : public Service {
 public:
  // Base directories resolved in init() from the application's identifier.
  FsService() = default;
  // Fixed base directories and scope (tests); file work runs on `runtime`'s blocking pool
  // (the process-wide runtime when none is given).
  FsService(BaseDirs dirs, const ScopeLists& scope, TaskRuntime* runtime = nullptr);

  std::string_view name() const override { return "fs"; }
  Result<void> init(ServiceHost& host, const Json& settings) override;
  void call(std::string_view operation, CommandCall call) override;

  // Admits a path the user picked in a dialog for the rest of the run (never stored).
  void allow_picked(const std::string& absolute_path, bool directory);

  // The path resolved against the base directory and normalised, if the scope admits it;
  // otherwise "forbidden path: " + that path.
  Result<std::string> resolve_checked(std::string_view path, std::optional<int> base_dir) const;
  // As resolve_checked, with the folder the path is opened below.
  Result<CheckedPath> check(std::string_view path, std::optional<int> base_dir) const;

  const BaseDirs& base_dirs() const { return dirs_; }

 private:
  template <class Fn>
  void off_main(Responder responder, Fn fn);
  // Runs fn(call, ticket) off the main thread once `amount` bytes fit in what reads hold at once.
  template <class Fn>
  void when_bytes_fit(std::uint64_t amount, CommandCall call, Fn fn);

  BaseDirs dirs_;
  FsScope scope_;
  bool fixed_ = false;
  TaskRuntime* runtime_ = nullptr;
  ServiceHost* host_ = nullptr;
};

}  // namespace shell
