// The file service's handle operations (open files, line readers, watchers) as a page calls
// them: through the router with the program's own grants, closed with "plugin:resources|close".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs_support.hpp"
#include "generated.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "shell/services/fs.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using svc_test::TempDir;

constexpr int kDownload = 7, kAppData = 14;

const shell::ResolvedGrants& grants() {
  static const shell::ResolvedGrants g = pelmora::generated::resolved_grants();
  return g;
}

class FsHandles : public ::testing::Test {
 protected:
  TempDir root{"fs_handles"};
  std::string r = root.str();
  svc_test::ScriptedPlatform platform;
  svc_test::FakeHost host;
  std::unique_ptr<shell::FsService> service;
  std::vector<std::unique_ptr<shell::Service>> standard = shell::make_standard_services();
  shell::Router router{grants()};

  void SetUp() override {
    root.write("dl/lines.txt", "one\r\ntwo\n\nÚltima");
    root.write("app/data/notes.txt", "notes");
    fs::create_directories(root.path / "app/data/sub");
    shell::BaseDirs dirs;
    dirs.app_data = dirs.app_local_data = r + "/app/data";
    dirs.download = r + "/dl";
    service = std::make_unique<shell::FsService>(dirs, grants().global_scopes.at("fs"));
    host.platform_ = &platform;
    ASSERT_TRUE(service->init(host, nullptr).ok());
    router.add_service(*service);
    for (auto& s : standard) {
      ASSERT_TRUE(s->init(host, nullptr).ok());
      router.add_service(*s);
    }
  }

  shell::Reply call(const std::string& name, Json args) { return send(name, std::move(args), {}); }
  shell::Reply send(const std::string& name, shell::Payload args, std::map<std::string, std::string> headers) {
    auto out = std::make_shared<svc_test::Awaited>();
    auto c = svc_test::make_call(name, std::move(args), out);
    c.headers = std::move(headers);
    router.route(std::move(c));
    return out->wait(std::chrono::seconds(5));
  }
  Json ok(const std::string& name, Json args) {
    auto reply = call(name, std::move(args));
    EXPECT_FALSE(svc_test::is_error(reply)) << name << ": " << svc_test::error_text(reply);
    return reply.kind == shell::Reply::Kind::Bytes ? Json::binary(reply.bytes) : svc_test::json_of(reply);
  }
  static std::string text(const shell::Reply& reply) { return {reply.bytes.begin(), reply.bytes.end()}; }
  Json dl(const std::string& path, Json options = Json::object()) {
    options["baseDir"] = kDownload;
    return {{"path", path}, {"options", options}};
  }
};

TEST_F(FsHandles, OpenWriteSeekReadStatTruncateClose) {
  const Json rid = ok("plugin:fs|create", dl("made.bin"));
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("plugin:fs|write", {{"rid", rid}, {"data", {'h', 'e', 'l', 'l', 'o'}}}), 5);
  EXPECT_EQ(svc_test::json_of(send("plugin:fs|write", shell::Bytes{' ', 'w'}, {{"rid", rid.dump()}})), 2);
  EXPECT_EQ(ok("plugin:fs|seek", {{"rid", rid}, {"offset", -3}, {"whence", 2}}), 4);
  EXPECT_EQ(text(call("plugin:fs|read", {{"rid", rid}, {"len", 100}})), "o w");
  EXPECT_EQ(text(call("plugin:fs|read", {{"rid", rid}, {"len", 100}})), "");  // at the end
  EXPECT_EQ(ok("plugin:fs|fstat", {{"rid", rid}})["size"], 7);
  EXPECT_EQ(ok("plugin:fs|ftruncate", {{"rid", rid}, {"len", 2}}), nullptr);
  EXPECT_EQ(fs::file_size(root.path / "dl/made.bin"), 2u);
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", rid}}), nullptr);
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|read", {{"rid", rid}, {"len", 1}})),
            "resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(svc_test::error_text(call("plugin:resources|close", {{"rid", rid}})), "resource id " + rid.dump() + " is invalid");

  // open: read-only unless asked; create, createNew, append as named.
  const Json ro = ok("plugin:fs|open", dl("made.bin"));
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|write", {{"rid", ro}, {"data", {1}}})),
            "failed to write file at path: " + r + "/dl/made.bin with error: Bad file descriptor");
  EXPECT_EQ(text(call("plugin:fs|read", {{"rid", ro}, {"len", 10}})), "he");
  ok("plugin:resources|close", {{"rid", ro}});
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|open", dl("made.bin", {{"write", true}, {"createNew", true}}))),
            "failed to open file at path: " + r + "/dl/made.bin with error: File exists");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|open", dl("missing.bin"))),
            "failed to open file at path: " + r + "/dl/missing.bin with error: No such file or directory");
  const Json app = ok("plugin:fs|open", dl("made.bin", {{"append", true}}));
  ok("plugin:fs|write", {{"rid", app}, {"data", {'!'}}});
  ok("plugin:resources|close", {{"rid", app}});
  std::ifstream in(root.path / "dl/made.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "he!");

  EXPECT_EQ(ok("plugin:fs|truncate", dl("made.bin")), nullptr);
  EXPECT_EQ(fs::file_size(root.path / "dl/made.bin"), 0u);
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|create", {{"path", "sub/x.bin"}, {"options", {{"baseDir", kAppData}}}})),
            "forbidden path: " + r + "/app/data/sub/x.bin");
  EXPECT_FALSE(fs::exists(root.path / "app/data/sub/x.bin"));
}

TEST_F(FsHandles, TextFileLinesOneByOne) {
  const Json rid = ok("plugin:fs|read_text_file_lines", dl("lines.txt"));
  std::vector<Json> lines;
  for (int i = 0; i < 6; ++i) {
    Json line = ok("plugin:fs|read_text_file_lines_next", {{"rid", rid}});
    lines.push_back(line);
    if (line.is_null()) break;
  }
  EXPECT_EQ(Json(lines), Json({"one", "two", "", "Última", nullptr}));
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})),
            "resource id " + rid.dump() + " is invalid");  // closed at the end

  root.write("dl/latin1.txt", "ok\n\xE9t\xE9\n");
  const Json bad = ok("plugin:fs|read_text_file_lines", dl("latin1.txt"));
  EXPECT_EQ(ok("plugin:fs|read_text_file_lines_next", {{"rid", bad}}), "ok");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|read_text_file_lines_next", {{"rid", bad}})),
            "failed to read file at path: " + r + "/dl/latin1.txt with error: not valid UTF-8");
  ok("plugin:resources|close", {{"rid", bad}});
}

TEST_F(FsHandles, WatchSendsChangesOfAdmittedPathsUntilUnwatched) {
  const Json rid = ok("plugin:fs|watch", {{"paths", {r + "/app/data"}}, {"onEvent", "__CHANNEL__:9"}, {"options", {{"recursive", true}}}});
  auto seen = [&](const std::string& kind, const std::string& path) {
    return host.wait_channel([&](const auto& messages) {
      for (const auto& [id, m] : messages)
        if (id == 9 && m["kind"] == kind && m["paths"] == Json({path})) return true;
      return false;
    });
  };
  ok("plugin:fs|write_text_file", {{"path", "new.txt"}, {"data", "x"}, {"options", {{"baseDir", kAppData}}}});
  EXPECT_TRUE(seen("create", r + "/app/data/new.txt"));
  EXPECT_TRUE(seen("modify", r + "/app/data/new.txt"));
  root.write("app/data/sub/deeper.txt", "not admitted: $APPDATA/* is one level");
  ok("plugin:fs|remove", {{"path", "new.txt"}, {"options", {{"baseDir", kAppData}}}});
  EXPECT_TRUE(seen("remove", r + "/app/data/new.txt"));
  {
    std::lock_guard lock(host.channel_m);
    for (const auto& [id, m] : host.channel) EXPECT_EQ(m["paths"][0].get<std::string>().find("/sub/"), std::string::npos) << m;
  }
  EXPECT_EQ(ok("plugin:fs|unwatch", {{"rid", rid}}), nullptr);
  const size_t before = [&] { std::lock_guard lock(host.channel_m); return host.channel.size(); }();
  root.write("app/data/after.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(host.channel_m);
    EXPECT_EQ(host.channel.size(), before);
  }
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|watch", {{"paths", {r + "/elsewhere"}}, {"onEvent", "__CHANNEL__:9"}})),
            "forbidden path: " + r + "/elsewhere");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|watch", {{"paths", {r + "/app/data"}}})),
            "invalid args `onEvent` for command `plugin:fs|watch`: expected a channel");
}

TEST_F(FsHandles, BadArgumentsAreRefusedWithoutTouchingTheFile) {
  const Json rid = ok("plugin:fs|open", dl("lines.txt"));
  const std::string id = rid.dump();
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"rid", rid}}, "invalid args `len` for command `plugin:fs|read`: command plugin:fs|read missing required key len"},
      {{{"rid", rid}, {"len", -1}}, "invalid args `len` for command `plugin:fs|read`: invalid type: found the integer -1, expected a non-negative integer"},
      {{{"rid", rid}, {"len", 1ull << 40}}, "invalid args `len` for command `plugin:fs|read`: at most 67108864 bytes are read at once"},
      {{{"rid", "1"}, {"len", 1}}, "invalid args `rid` for command `plugin:fs|read`: invalid type: found a string, expected a resource id"},
      {{{"rid", 1ull << 33}, {"len", 1}}, "invalid args `rid` for command `plugin:fs|read`: invalid type: found the integer 8589934592, expected a resource id"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(svc_test::error_text(call("plugin:fs|read", args)), error) << args;
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|seek", {{"rid", rid}, {"offset", 0}, {"whence", 3}})),
            "invalid args `whence` for command `plugin:fs|seek`: invalid type: found the integer 3, expected 0 (start), 1 (current) or 2 (end)");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|seek", {{"rid", rid}, {"offset", -5}, {"whence", 0}})),
            "failed to seek file at path: " + r + "/dl/lines.txt with error: Invalid argument");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|open", dl("lines.txt", {{"mode", "rw"}}))),
            "invalid args `options` for command `plugin:fs|open`: invalid type: found a string, expected permission bits");
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|unwatch", {{"rid", rid}})), "resource id " + id + " is invalid");  // not a watcher
  EXPECT_EQ(svc_test::error_text(call("plugin:fs|size", dl("lines.txt"))), "Command plugin:fs|size not allowed by ACL");
  EXPECT_EQ(text(call("plugin:fs|read", {{"rid", rid}, {"len", 3}})), "one");  // the file is still usable
  ok("plugin:resources|close", {{"rid", rid}});
  std::ifstream in(root.path / "dl/lines.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\r\ntwo\n\nÚltima");
}

// A file too large to read whole is refused before anything is read.
TEST_F(FsHandles, WholeFileReadsAreBounded) {
  const fs::path big = root.path / "dl/big.bin";
  { std::ofstream(big, std::ios::binary) << "x"; }
  fs::resize_file(big, (256ull << 20) + 1);  // sparse: costs no disk
  for (const char* op : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) {
    EXPECT_EQ(svc_test::error_text(call(op, dl("big.bin"))),
              "failed to read file at path: " + r + "/dl/big.bin with error: the file is larger than 256 MiB")
        << op;
  }
  fs::resize_file(big, 3);
  EXPECT_EQ(text(call("plugin:fs|read_file", dl("big.bin"))), std::string("x\0\0", 3));
}

// The bytes that read replies hold are bounded together: a read that does not fit waits, holding
// no thread, until a reply the page has taken gives its bytes back.
TEST_F(FsHandles, ReadBytesInFlightAreBounded) {
  const fs::path big = root.path / "dl/sparse.bin";
  { std::ofstream(big, std::ios::binary) << "x"; }
  fs::resize_file(big, 512ull << 20);
  constexpr std::uint64_t kLen = 64ull << 20;
  std::vector<shell::Reply> held;  // replies not yet taken by the page
  for (int i = 0; i < 4; ++i) {
    const Json rid = ok("plugin:fs|open", dl("sparse.bin"));
    held.push_back(call("plugin:fs|read", {{"rid", rid}, {"len", kLen}}));
    ASSERT_EQ(held.back().bytes.size(), kLen);
  }
  // Even one byte more waits; other file calls are answered meanwhile.
  const Json rid = ok("plugin:fs|open", dl("sparse.bin"));
  auto out = std::make_shared<svc_test::Awaited>();
  router.route(svc_test::make_call("plugin:fs|read", Json{{"rid", rid}, {"len", 1}}, out));
  EXPECT_EQ(ok("plugin:fs|exists", dl("sparse.bin")), true);
  {
    std::unique_lock lock(out->m);
    EXPECT_FALSE(out->cv.wait_for(lock, std::chrono::seconds(1), [&] { return out->reply.has_value(); }))
        << "a read was answered while 256 MiB of replies were held";
  }
  held.pop_back();
  EXPECT_EQ(text(out->wait(std::chrono::seconds(10))), "x");
}

// A call that cannot be scheduled gets an error reply; the program goes on.
TEST(FsScheduling, ACallThatCannotRunIsAnsweredWithAnError) {
  TempDir root("fs_sched");
  root.write("dl/a.txt", "a");
  shell::TaskRuntime runtime(shell::TaskRuntime::Options{1, 1, std::chrono::milliseconds(50)});
  shell::BaseDirs dirs;
  dirs.download = root.str() + "/dl";
  shell::FsService service(dirs, grants().global_scopes.at("fs"), &runtime);
  auto read = [&] {
    auto out = std::make_shared<svc_test::Awaited>();
    service.call("read_file", svc_test::make_call("plugin:fs|read_file", Json{{"path", root.str() + "/dl/a.txt"}}, out));
    return out->wait(std::chrono::seconds(5));
  };
  EXPECT_EQ(read().kind, shell::Reply::Kind::Bytes);
  runtime.shutdown();
  const std::string error = svc_test::error_text(read());
  EXPECT_EQ(error.rfind("file operation failed: task ", 0), 0u) << error;
  EXPECT_NE(error.find("was cancelled"), std::string::npos) << error;
}

}  // namespace
