// The file service: base directories, scope matching and the path-escape forms it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs_support.hpp"
#include "generated.hpp"
#include "shell/services/fs.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using svc_test::TempDir;

constexpr int kResource = 11, kAppData = 14, kDownload = 7, kAppConfig = 13;

class FsScopeTest : public ::testing::Test {
 protected:
  TempDir root{"fs_scope"};
  std::string r = root.str();
  std::unique_ptr<shell::FsService> service;

  void SetUp() override {
    root.write("exe/resources/template-equipment.docx", "equipment");
    root.write("exe/resources/template-vehicle.docx", "vehicle");
    root.write("exe/file.txt", "direct");
    root.write("exe/a/b/deep.txt", "deep");
    root.write("app/data/notes.txt", "notes");
    root.write("app/data/sub/x.txt", "deeper");
    root.write("dl/keep.txt", "k");
    root.write("outside/secret.txt", "secret");
    fs::create_directories(root.path / "app/config");
    fs::create_symlink(root.path / "outside/secret.txt", root.path / "exe/resources/link.docx");
    fs::create_symlink(root.path / "outside", root.path / "exe/linkdir");
    fs::create_symlink("../outside/secret.txt", root.path / "dl/relative-link.txt");
    shell::BaseDirs dirs;
    dirs.app_config = r + "/app/config";
    dirs.app_data = dirs.app_local_data = r + "/app/data";
    dirs.app_cache = r + "/app/cache";
    dirs.app_log = r + "/app/log";
    dirs.resource = r + "/exe";
    dirs.download = r + "/dl";
    service = std::make_unique<shell::FsService>(dirs, pelmora::generated::resolved_grants().global_scopes.at("fs"));
  }

  shell::Reply call(const std::string& op, Json args) {
    auto out = std::make_shared<svc_test::Awaited>();
    service->call(op, svc_test::make_call("plugin:fs|" + op, std::move(args), out));
    return out->wait();
  }
  shell::Reply read(const std::string& path, std::optional<int> base) {
    Json args = {{"path", path}};
    if (base) args["options"] = {{"baseDir", *base}};
    return call("read_file", args);
  }
  static std::string bytes_text(const shell::Reply& reply) { return {reply.bytes.begin(), reply.bytes.end()}; }
};

TEST_F(FsScopeTest, AdmittedPathsRead) {
  const std::vector<std::tuple<std::string, std::optional<int>, std::string>> cases = {
      {"resources/template-equipment.docx", kResource, "equipment"},  // one folder below: "$RESOURCE/**"
      {"resources/template-vehicle.docx", kResource, "vehicle"},
      {"file.txt", kResource, "direct"},                              // directly inside
      {"a/b/deep.txt", kResource, "deep"},                            // two folders below
      {"notes.txt", kAppData, "notes"},                               // "$APPDATA/*"
      {"./resources/./template-vehicle.docx", kResource, "vehicle"},  // normalised, still inside
      {"a/b/../../file.txt", kResource, "direct"},
      {r + "/exe/file.txt", std::nullopt, "direct"},                  // absolute, no base directory
  };
  for (const auto& [path, base, content] : cases) {
    auto reply = read(path, base);
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Bytes) << path << ": " << svc_test::error_text(reply);
    EXPECT_EQ(bytes_text(reply), content) << path;
  }
}

TEST_F(FsScopeTest, PathsOutsideTheScopeAreRefusedWithTheResolvedPath) {
  const std::vector<std::tuple<std::string, std::optional<int>, std::string>> cases = {
      {"sub/x.txt", kAppData, r + "/app/data/sub/x.txt"},            // "$APPDATA/*" is one level only
      {"resources/../../outside/secret.txt", kResource, r + "/outside/secret.txt"},
      {"../outside/secret.txt", kResource, r + "/outside/secret.txt"},
      {"resources//..//..//outside/secret.txt", kResource, r + "/outside/secret.txt"},
      {"./a/./../../../../../../../../etc/passwd", kResource, "/etc/passwd"},
      {"/etc/passwd", kResource, "/etc/passwd"},                      // absolute path beside a base
      {r + "/outside/secret.txt", std::nullopt, r + "/outside/secret.txt"},
      {r + "/exe/resources/../../outside/secret.txt", std::nullopt, r + "/outside/secret.txt"},
      {"resources/link.docx", kResource, r + "/exe/resources/link.docx"},  // link pointing out
      {"linkdir/secret.txt", kResource, r + "/exe/linkdir/secret.txt"},    // folder link pointing out
      {"relative-link.txt", kDownload, r + "/dl/relative-link.txt"},
      {"resources/template-equipment.docx", std::nullopt, "resources/template-equipment.docx"},  // relative, no base
      {"..", kAppData, r + "/app"},
  };
  for (const auto& [path, base, resolved] : cases) {
    auto reply = read(path, base);
    EXPECT_EQ(svc_test::error_text(reply), "forbidden path: " + resolved) << path;
  }
  EXPECT_EQ(svc_test::error_text(read(std::string("file.txt\0/../../outside/secret.txt", 34), kResource)),
            "invalid path: it contains a NUL character");
  EXPECT_EQ(svc_test::error_text(read("file.txt", 99)), "unknown base directory 99");
}

// Names that differ in letter case are other files and folders here: the scope matches exactly.
TEST_F(FsScopeTest, LetterCaseCountsInTheScope) {
  const std::vector<std::string> other_folders = {r + "/EXE/RESOURCES/Template-Vehicle.DOCX", r + "/DL/keep.txt",
                                                  r + "/Dl/new.txt", r + "/app/Data/notes.txt"};
  for (const auto& path : other_folders) {
    root.write(path.substr(r.size() + 1), "other folder");
    EXPECT_EQ(svc_test::error_text(read(path, std::nullopt)), "forbidden path: " + path);
  }
  EXPECT_EQ(svc_test::error_text(call("write_text_file", {{"path", r + "/DL/x"}, {"data", "x"}})), "forbidden path: " + r + "/DL/x");
  EXPECT_FALSE(fs::exists(root.path / "DL/x"));
  // A name inside an admitted folder is that name, whatever its case.
  EXPECT_TRUE(service->resolve_checked("NOTES.TXT", kAppData).ok());
  EXPECT_FALSE(service->resolve_checked("SUB/X.TXT", kAppData).ok());
}

TEST_F(FsScopeTest, CopyOntoTheSameFileIsRefusedAndKeepsIt) {
  fs::create_hard_link(root.path / "dl/keep.txt", root.path / "dl/hard.txt");
  const std::string keep = r + "/dl/keep.txt";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {keep, keep},                    // the same path
      {keep, r + "/dl/./x/../keep.txt"},  // another spelling of it
      {keep, r + "/dl/hard.txt"},         // another name of the same file
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to);
    EXPECT_EQ(svc_test::error_text(call("copy_file", {{"fromPath", from}, {"toPath", to}})),
              "failed to copy " + keep + " to " + shell::normalize_path(to) +
                  " with error: the source and the destination are the same file");
    std::ifstream in(root.path / "dl/keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "k");
  }
  // A copy onto another file still replaces it.
  root.write("dl/other.txt", "a longer text that is replaced");
  EXPECT_EQ(svc_test::error_text(call("copy_file", {{"fromPath", keep}, {"toPath", r + "/dl/other.txt"}})), "");
  std::ifstream in(root.path / "dl/other.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "k");
}

TEST_F(FsScopeTest, WritesBelowTheDownloadFolderAndRefusesOutsideWithoutWriting) {
  auto ok = call("write_file", {{"path", "x/../new.bin"}, {"data", {1, 2, 255}}, {"options", {{"baseDir", kDownload}}}});
  EXPECT_FALSE(svc_test::is_error(ok)) << svc_test::error_text(ok);
  EXPECT_EQ(fs::file_size(root.path / "dl/new.bin"), 3u);
  EXPECT_EQ(svc_test::error_text(call("mkdir", {{"path", "deep/er/still"}, {"options", {{"baseDir", kDownload}, {"recursive", true}}}})), "");
  auto deep = call("write_text_file", {{"path", "deep/er/still/t.txt"}, {"data", "Olá"}, {"options", {{"baseDir", kDownload}}}});
  EXPECT_FALSE(svc_test::is_error(deep)) << svc_test::error_text(deep);
  auto text = call("read_text_file", {{"path", "deep/er/still/t.txt"}, {"options", {{"baseDir", kDownload}}}});
  EXPECT_EQ(svc_test::json_of(text), "Olá");

  auto refused = call("write_text_file", {{"path", "sub/new.txt"}, {"data", "no"}, {"options", {{"baseDir", kAppData}}}});
  EXPECT_EQ(svc_test::error_text(refused), "forbidden path: " + r + "/app/data/sub/new.txt");
  EXPECT_FALSE(fs::exists(root.path / "app/data/sub/new.txt"));
  auto out = call("copy_file", {{"fromPath", "notes.txt"}, {"toPath", r + "/outside/copy.txt"}, {"options", {{"fromPathBaseDir", kAppData}}}});
  EXPECT_EQ(svc_test::error_text(out), "forbidden path: " + r + "/outside/copy.txt");
  auto moved = call("rename", {{"oldPath", r + "/outside/secret.txt"}, {"newPath", "stolen.txt"}, {"options", {{"newPathBaseDir", kDownload}}}});
  EXPECT_EQ(svc_test::error_text(moved), "forbidden path: " + r + "/outside/secret.txt");
  EXPECT_TRUE(fs::exists(root.path / "outside/secret.txt"));
  EXPECT_FALSE(fs::exists(root.path / "outside/copy.txt"));
}

TEST_F(FsScopeTest, MetadataDirectoryAndFileOperations) {
  auto st = call("stat", {{"path", "file.txt"}, {"options", {{"baseDir", kResource}}}});
  ASSERT_FALSE(svc_test::is_error(st)) << svc_test::error_text(st);
  EXPECT_EQ(svc_test::json_of(st)["size"], 6);
  EXPECT_EQ(svc_test::json_of(st)["isFile"], true);
  EXPECT_EQ(svc_test::json_of(call("exists", {{"path", "nothing.txt"}, {"options", {{"baseDir", kResource}}}})), false);
  EXPECT_EQ(svc_test::json_of(call("exists", {{"path", "file.txt"}, {"options", {{"baseDir", kResource}}}})), true);
  auto dir = svc_test::json_of(call("read_dir", {{"path", "resources"}, {"options", {{"baseDir", kResource}}}}));
  std::set<std::string> names;
  for (const auto& e : dir) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"template-equipment.docx", "template-vehicle.docx", "link.docx"}));

  EXPECT_EQ(svc_test::error_text(call("mkdir", {{"path", "made"}, {"options", {{"baseDir", kAppConfig}}}})), "");
  EXPECT_TRUE(fs::is_directory(root.path / "app/config/made"));
  EXPECT_EQ(svc_test::error_text(call("rename", {{"oldPath", "made"}, {"newPath", "renamed"}, {"options", {{"oldPathBaseDir", kAppConfig}, {"newPathBaseDir", kAppConfig}}}})), "");
  EXPECT_EQ(svc_test::error_text(call("remove", {{"path", "renamed"}, {"options", {{"baseDir", kAppConfig}}}})), "");
  EXPECT_FALSE(fs::exists(root.path / "app/config/renamed"));

  EXPECT_EQ(svc_test::error_text(call("read_file", {{"path", "none.txt"}, {"options", {{"baseDir", kResource}}}})),
            "failed to open file at path: " + r + "/exe/none.txt with error: No such file or directory");
  EXPECT_EQ(svc_test::error_text(call("size", {{"path", "file.txt"}})), "fs operation size is not available");
  EXPECT_EQ(svc_test::error_text(call("read_file", Json::object())),
            "invalid args `path` for command `plugin:fs|read_file`: command plugin:fs|read_file missing required key path");
}

// mkdir stops at a depth with a clear error and creates nothing; a tree deeper than that (made
// by other means) is still removed whole, whatever its depth.
TEST_F(FsScopeTest, DeepFolders) {
  const auto mkdir = [&](const std::string& path, bool recursive) {
    return svc_test::error_text(call("mkdir", {{"path", path}, {"options", {{"baseDir", kDownload}, {"recursive", recursive}}}}));
  };
  std::string deep = "d";
  while (std::count(deep.begin(), deep.end(), '/') + 1 < 300) deep += "/d";
  const std::string refused = "failed to create directory at path: " + r + "/dl/" + deep +
                              " with error: the path is more than 128 folders deep";
  EXPECT_EQ(mkdir(deep, true), refused);
  EXPECT_FALSE(fs::exists(root.path / "dl/d"));
  EXPECT_EQ(mkdir("a/b/c", true), "");

  // 20,000 levels, each folder holding the next, a file at the bottom and a link pointing out.
  constexpr int kLevels = 20000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  rlimit raised = files;
  raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(files.rlim_max, kLevels + 1000);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  int dir = ::open((root.path / "dl").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < kLevels; ++i) {
    const std::string name = i == 0 ? "tree" : "n";
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0) << i;
    if (i == 0) {
      ASSERT_EQ(::mkdirat(dir, "tree-sibling", 0755), 0);
    }
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0) << i;
    dir = next;
  }
  const int file = ::openat(dir, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ASSERT_EQ(::symlinkat((root.path / "outside").c_str(), dir, "out"), 0);
  ::close(dir);
  EXPECT_EQ(svc_test::error_text(call("remove", {{"path", "tree"}, {"options", {{"baseDir", kDownload}, {"recursive", true}}}})), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path / "dl/tree")));
  EXPECT_TRUE(fs::is_directory(root.path / "dl/tree-sibling"));
  EXPECT_TRUE(fs::exists(root.path / "outside/secret.txt"));
  ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST_F(FsScopeTest, RawBytesWriteTakesPathAndOptionsFromHeaders) {
  auto out = std::make_shared<svc_test::Awaited>();
  auto c = svc_test::make_call("plugin:fs|write_file", shell::Bytes{'h', 'i'}, out);
  c.headers["path"] = "raw%20file.bin";
  c.headers["options"] = "%7B%22baseDir%22%3A7%7D";
  service->call("write_file", std::move(c));
  EXPECT_EQ(svc_test::error_text(out->wait()), "");
  std::ifstream in(root.path / "dl/raw file.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
}

TEST(FsBaseDirs, FollowTheXdgFoldersAndTheExecutable) {
  TempDir home("fs_home");
  const std::string h = home.str();
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (h + "/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  unsetenv("XDG_STATE_HOME");
  auto d = shell::resolve_base_dirs("com.example.app");
  EXPECT_EQ(d.app_config, h + "/cfg/com.example.app");
  EXPECT_EQ(d.app_data, h + "/share/com.example.app");
  EXPECT_EQ(d.app_local_data, d.app_data);
  EXPECT_EQ(d.app_cache, h + "/.cache/com.example.app");
  EXPECT_EQ(d.app_log, h + "/.local/state/com.example.app/logs");
  EXPECT_EQ(d.download, h + "/Downloads");
  EXPECT_EQ(d.resource, fs::canonical("/proc/self/exe").parent_path().string());

  home.write("cfg/user-dirs.dirs", "# user dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n");
  EXPECT_EQ(shell::resolve_base_dirs("com.example.app").download, h + "/Baixados");
  // A download folder set to HOME itself is not offered: "$DOWNLOAD/**" would admit all of HOME.
  home.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(shell::resolve_base_dirs("com.example.app").download, "");
  EXPECT_FALSE(d.folder(shell::BaseDirectory::Home).has_value());
}

}  // namespace
