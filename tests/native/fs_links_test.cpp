// The file service opens what the scope checked: no link below a base folder is followed, only
// regular files are read or written, and a backslash is part of a file name. Each case runs
// with the kernel's one-step resolution and with the walk one component at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../shell/services/fs/native_fs.hpp"
#include "fs_support.hpp"
#include "generated.hpp"
#include "shell/services/fs.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using svc_test::TempDir;

constexpr int kDownload = 7, kResource = 11;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FsLinks : public ::testing::TestWithParam<bool> {
 protected:
  TempDir root{"fs_links"};
  std::string r = root.str();
  std::unique_ptr<shell::FsService> service;

  void SetUp() override {
    shell::native_fs::use_component_walk(GetParam());
    root.write("dl/plain.txt", "plain");
    root.write("dl/sub/inner.txt", "inner");
    root.write("outside/secret.txt", "secret");
    fs::create_directories(root.path / "exe");
    fs::create_symlink(root.path / "outside/new.txt", root.path / "dl/dangling.txt");
    fs::create_symlink(root.path / "dl/plain.txt", root.path / "dl/inside-link.txt");
    fs::create_symlink(root.path / "dl/sub", root.path / "dl/sublink");
    ASSERT_EQ(::mkfifo((root.path / "dl/pipe").c_str(), 0600), 0);
    shell::BaseDirs dirs;
    dirs.resource = r + "/exe";
    dirs.download = r + "/dl";
    service = std::make_unique<shell::FsService>(dirs, pelmora::generated::resolved_grants().global_scopes.at("fs"));
  }
  void TearDown() override { shell::native_fs::use_component_walk(false); }

  shell::Reply call(const std::string& op, Json args) {
    auto out = std::make_shared<svc_test::Awaited>();
    service->call(op, svc_test::make_call("plugin:fs|" + op, std::move(args), out));
    return out->wait(std::chrono::seconds(5));
  }
  shell::Reply in_dl(const std::string& op, const std::string& path, Json more = Json::object()) {
    more["path"] = path;
    more["options"]["baseDir"] = kDownload;
    return call(op, std::move(more));
  }
};

TEST_P(FsLinks, NoLinkBelowTheBaseIsFollowed) {
  const std::string through_link = " with error: " + std::string(shell::native_fs::kLinkOnPath);
  struct Case {
    std::string op, path;
    Json more;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A dangling link passes the check; writing must not create its target outside.
      {"write_text_file", "dangling.txt", {{"data", "x"}}, "failed to open file at path: " + r + "/dl/dangling.txt" + through_link},
      {"write_file", "dangling.txt", {{"data", {1}}, {"options", {{"append", true}}}}, "failed to open file at path: " + r + "/dl/dangling.txt" + through_link},
      {"open", "dangling.txt", {{"options", {{"write", true}, {"create", true}}}}, "failed to open file at path: " + r + "/dl/dangling.txt" + through_link},
      {"create", "dangling.txt", {}, "failed to open file at path: " + r + "/dl/dangling.txt" + through_link},
      // Links whose target lies in the scope are not followed either.
      {"read_file", "inside-link.txt", {}, "failed to open file at path: " + r + "/dl/inside-link.txt" + through_link},
      {"read_file", "sublink/inner.txt", {}, "failed to open file at path: " + r + "/dl/sublink/inner.txt" + through_link},
      {"stat", "inside-link.txt", {}, "failed to get metadata of at path: " + r + "/dl/inside-link.txt" + through_link},
      {"read_dir", "sublink", {}, "failed to read directory at path: " + r + "/dl/sublink" + through_link},
      {"mkdir", "sublink/made", {{"options", {{"recursive", true}}}}, "failed to create directory at path: " + r + "/dl/sublink/made" + through_link},
      {"truncate", "inside-link.txt", {}, "failed to open file at path: " + r + "/dl/inside-link.txt" + through_link},
      {"copy_file", "", {{"fromPath", "inside-link.txt"}, {"toPath", "copy.txt"}, {"options", {{"fromPathBaseDir", kDownload}, {"toPathBaseDir", kDownload}}}},
       "failed to copy " + r + "/dl/inside-link.txt to " + r + "/dl/copy.txt with error: " + std::string(shell::native_fs::kLinkOnPath)},
      // Only regular files: a FIFO answers at once instead of blocking the call.
      {"read_file", "pipe", {}, "failed to open file at path: " + r + "/dl/pipe with error: not a regular file"},
      {"write_text_file", "pipe", {{"data", "x"}}, "failed to open file at path: " + r + "/dl/pipe with error: not a regular file"},
      {"read_text_file_lines", "pipe", {}, "failed to open file at path: " + r + "/dl/pipe with error: not a regular file"},
      {"read_file", "sub", {}, "failed to open file at path: " + r + "/dl/sub with error: not a regular file"},
  };
  for (const auto& c : cases) {
    Json args = c.more;
    if (!c.path.empty()) {
      args["path"] = c.path;
      if (!args.contains("options")) args["options"] = Json::object();
      args["options"]["baseDir"] = kDownload;
    }
    EXPECT_EQ(svc_test::error_text(call(c.op, args)), c.error) << c.op << " " << c.path;
  }
  EXPECT_FALSE(fs::exists(root.path / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(root.path / "dl/copy.txt"));
  EXPECT_FALSE(fs::exists(root.path / "dl/sub/made"));

  // The link itself can be looked at, listed, renamed and removed.
  auto l = svc_test::json_of(in_dl("lstat", "dangling.txt"));
  EXPECT_EQ(l["isSymlink"], true);
  EXPECT_EQ(svc_test::json_of(in_dl("exists", "dangling.txt")), true);
  const Json listed = svc_test::json_of(in_dl("read_dir", "."));
  EXPECT_NE(std::find(listed.begin(), listed.end(),
                      Json({{"name", "sublink"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}})),
            listed.end()) << listed;
  EXPECT_EQ(svc_test::error_text(call("rename", {{"oldPath", "sublink"}, {"newPath", "renamed"},
                                                 {"options", {{"oldPathBaseDir", kDownload}, {"newPathBaseDir", kDownload}}}})), "");
  EXPECT_TRUE(fs::is_symlink(root.path / "dl/renamed"));
  EXPECT_EQ(svc_test::error_text(in_dl("remove", "renamed")), "");
  EXPECT_FALSE(fs::is_symlink(root.path / "dl/renamed"));
  EXPECT_EQ(slurp(root.path / "dl/sub/inner.txt"), "inner");
}

TEST_P(FsLinks, RecursiveRemoveTakesLinksNotWhatTheyPointAt) {
  fs::create_directories(root.path / "dl/tree/deeper");
  fs::create_symlink(root.path / "outside", root.path / "dl/tree/deeper/out");
  fs::create_symlink(root.path / "outside/secret.txt", root.path / "dl/tree/file-link");
  root.write("dl/tree/deeper/own.txt", "own");
  EXPECT_EQ(svc_test::error_text(in_dl("remove", "tree", {{"options", {{"recursive", true}}}})), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path / "dl/tree")));
  EXPECT_EQ(slurp(root.path / "outside/secret.txt"), "secret");
}

// A name swapped between a file and a link to a file outside while it is read: no read may
// return the outside content.
TEST_P(FsLinks, NameSwappedUnderAReadNeverReadsThroughTheLink) {
  root.write("dl/a.txt", "inside");
  fs::create_symlink(root.path / "outside/secret.txt", root.path / "dl/swap-link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto file = root.path / "dl/a.txt", link = root.path / "dl/swap-link", keep = root.path / "dl/a.keep";
    while (!stop) {
      std::error_code ec;
      fs::rename(file, keep, ec);
      fs::rename(link, file, ec);  // a.txt is now the link
      fs::rename(file, link, ec);
      fs::rename(keep, file, ec);  // and the file again, for a moment
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int inside = 0;
  for (int i = 0; i < 400; ++i) {
    auto reply = in_dl("read_file", "a.txt");
    if (reply.kind != shell::Reply::Kind::Bytes) continue;
    const std::string got(reply.bytes.begin(), reply.bytes.end());
    ASSERT_EQ(got, "inside") << "read " << i;
    ++inside;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

TEST_P(FsLinks, BackslashIsPartOfAFileName) {
  // "dl\x.txt" is a file named so beside dl, not a file inside it.
  EXPECT_EQ(shell::normalize_path("/a/dl\\..\\x.txt"), "/a/dl\\..\\x.txt");
  EXPECT_EQ(svc_test::error_text(call("write_text_file", {{"path", r + "/dl\\x.txt"}, {"data", "x"}})),
            "forbidden path: " + r + "/dl\\x.txt");
  EXPECT_FALSE(fs::exists(root.path / "dl\\x.txt"));
  EXPECT_EQ(svc_test::error_text(in_dl("write_text_file", "a\\b.txt", {{"data", "kept"}})), "");
  EXPECT_EQ(slurp(root.path / "dl/a\\b.txt"), "kept");
  // "..\x.txt" is one name directly inside the resource folder, not a step up.
  EXPECT_EQ(svc_test::error_text(call("write_text_file", {{"path", "..\\x.txt"}, {"data", "x"}, {"options", {{"baseDir", kResource}}}})), "");
  EXPECT_TRUE(fs::exists(root.path / "exe/..\\x.txt"));
  EXPECT_FALSE(fs::exists(root.path / "x.txt"));
}

INSTANTIATE_TEST_SUITE_P(Walk, FsLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentByComponent" : "OneStep"; });

}  // namespace
