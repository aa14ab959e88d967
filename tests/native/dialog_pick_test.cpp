// The dialog service: the open dialog's options, its answers, and the picked paths that the
// file service then admits for the rest of the run (and not after a restart).
#include <gtest/gtest.h>

#include <future>

#include "fs_support.hpp"
#include "generated.hpp"
#include "../../shell/platform/linux/linux_platform.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/fs.hpp"

namespace {

using shell::Json;
using svc_test::TempDir;

// One run of the program: its own file and dialog services over the same folders.
struct ProgramRun {
  svc_test::ScriptedPlatform platform;
  svc_test::FakeHost host;
  std::unique_ptr<shell::FsService> fs;
  shell::DialogService dialog;

  explicit ProgramRun(const std::string& root, shell::TaskRuntime* runtime = nullptr) {
    shell::BaseDirs dirs;
    dirs.app_data = dirs.app_local_data = root + "/data";
    dirs.resource = root + "/exe";
    dirs.download = root + "/dl";
    fs = std::make_unique<shell::FsService>(dirs, pelmora::generated::resolved_grants().global_scopes.at("fs"), runtime);
    host.platform_ = &platform;
    host.services["fs"] = fs.get();
    host.services["dialog"] = &dialog;
    EXPECT_TRUE(dialog.init(host, nullptr).ok());
  }
  shell::Reply call(shell::Service& s, const std::string& op, Json args) {
    auto out = std::make_shared<svc_test::Awaited>();
    s.call(op, svc_test::make_call("plugin:" + std::string(s.name()) + "|" + op, std::move(args), out));
    return out->wait();
  }
  shell::Reply read(const std::string& path) { return call(*fs, "read_file", {{"path", path}}); }
};

const Json kSheetOptions = Json::parse(
    R"({"options":{"multiple":false,"directory":false,"filters":[{"name":"Planilhas","extensions":["xlsx","xls"]}]}})");

TEST(DialogPick, PickedFileReadsAfterThePickNotBeforeAndNotAfterARestart) {
  TempDir root("dialog_pick");
  root.write("elsewhere/sheet.xlsx", "PK-sheet");
  root.write("elsewhere/other.xlsx", "other");
  const std::string sheet = root.str() + "/elsewhere/sheet.xlsx";
  {
    ProgramRun run(root.str());
    EXPECT_EQ(svc_test::error_text(run.read(sheet)), "forbidden path: " + sheet);
    run.platform.answers.push_back(std::vector<std::string>{sheet});
    auto picked = run.call(run.dialog, "open", kSheetOptions);
    EXPECT_EQ(svc_test::json_of(picked), sheet);
    ASSERT_EQ(run.platform.asked.size(), 1u);
    const auto& asked = run.platform.asked[0];
    EXPECT_FALSE(asked.multiple);
    EXPECT_FALSE(asked.directory);
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, "Planilhas");
    EXPECT_EQ(asked.filters[0].extensions, (std::vector<std::string>{"xlsx", "xls"}));

    auto bytes = run.read(sheet);
    ASSERT_EQ(bytes.kind, shell::Reply::Kind::Bytes) << svc_test::error_text(bytes);
    EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), "PK-sheet");
    // Only the picked file: its neighbour stays out.
    EXPECT_EQ(svc_test::error_text(run.read(root.str() + "/elsewhere/other.xlsx")),
              "forbidden path: " + root.str() + "/elsewhere/other.xlsx");
    EXPECT_EQ(svc_test::error_text(run.read(root.str() + "/elsewhere/sheet.xlsx/../other.xlsx")),
              "forbidden path: " + root.str() + "/elsewhere/other.xlsx");
  }
  {
    ProgramRun restarted(root.str());
    EXPECT_EQ(svc_test::error_text(restarted.read(sheet)), "forbidden path: " + sheet);
  }
}

TEST(DialogPick, CancelMultipleAndFolderPicks) {
  TempDir root("dialog_kinds");
  root.write("a/one.xls", "1");
  root.write("b/two.xls", "2");
  root.write("folder/inside.txt", "in");
  root.write("folder/deeper/below.txt", "below");
  ProgramRun run(root.str());

  run.platform.answers.push_back(std::nullopt);  // cancelled
  EXPECT_EQ(svc_test::json_of(run.call(run.dialog, "open", kSheetOptions)), nullptr);

  const std::vector<std::string> two = {root.str() + "/a/one.xls", root.str() + "/b/two.xls"};
  run.platform.answers.push_back(two);
  EXPECT_EQ(svc_test::json_of(run.call(run.dialog, "open", {{"options", {{"multiple", true}}}})), Json(two));
  for (const auto& p : two) EXPECT_EQ(run.read(p).kind, shell::Reply::Kind::Bytes) << p;

  run.platform.answers.push_back(std::vector<std::string>{root.str() + "/folder"});
  EXPECT_EQ(svc_test::json_of(run.call(run.dialog, "open", {{"options", {{"directory", true}}}})), root.str() + "/folder");
  EXPECT_TRUE(run.platform.asked.back().directory);
  EXPECT_EQ(run.read(root.str() + "/folder/inside.txt").kind, shell::Reply::Kind::Bytes);
  EXPECT_EQ(svc_test::error_text(run.read(root.str() + "/folder/deeper/below.txt")),
            "forbidden path: " + root.str() + "/folder/deeper/below.txt");
}

// Through the router with the program's own grants, as a page calls them.
shell::Reply route(ProgramRun& run, const std::string& name, Json args) {
  static const shell::ResolvedGrants grants = pelmora::generated::resolved_grants();
  shell::Router router(grants);
  router.add_service(*run.fs);
  router.add_service(run.dialog);
  auto out = std::make_shared<svc_test::Awaited>();
  router.route(svc_test::make_call(name, std::move(args), out));
  return out->wait();
}

TEST(DialogPick, MessageBoxAnswersWhichButtonClosedIt) {
  TempDir root("dialog_message");
  ProgramRun run(root.str());
  run.platform.message_answers = {true, false, shell::err("no display")};
  EXPECT_EQ(svc_test::json_of(route(run, "plugin:dialog|message",
                                    {{"message", "Salvo."}, {"title", "Pelmora"}, {"kind", "warning"}, {"okLabel", "Certo"}, {"cancelLabel", "Não"}})),
            true);
  ASSERT_EQ(run.platform.messages.size(), 1u);
  const auto& m = run.platform.messages[0];
  EXPECT_EQ(m.message, "Salvo.");
  EXPECT_EQ(m.title, "Pelmora");
  EXPECT_EQ(m.kind, shell::MessageDialogOptions::Kind::Warning);
  EXPECT_EQ(m.ok_label, "Certo");
  EXPECT_EQ(m.cancel_label, "Não");
  EXPECT_EQ(svc_test::json_of(route(run, "plugin:dialog|message", {{"message", "x"}})), false);
  EXPECT_EQ(svc_test::error_text(route(run, "plugin:dialog|message", {{"message", "x"}})), "no display");
  EXPECT_EQ(svc_test::error_text(route(run, "plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}})),
            "invalid args `kind` for command `plugin:dialog|message`: invalid type: found a string, expected \"info\", \"warning\" or \"error\"");
  EXPECT_EQ(svc_test::error_text(route(run, "plugin:dialog|message", Json::object())),
            "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing required key message");
  EXPECT_EQ(run.platform.messages.size(), 3u);
}

TEST(DialogPick, SavedPathBecomesWritableForTheRun) {
  TempDir root("dialog_save");
  root.write("elsewhere/keep.txt", "k");
  const std::string target = root.str() + "/elsewhere/report.pdf";
  ProgramRun run(root.str());
  auto write = [&](const std::string& p) {
    return route(run, "plugin:fs|write_text_file", {{"path", p}, {"data", "pdf"}});
  };
  EXPECT_EQ(svc_test::error_text(write(target)), "forbidden path: " + target);

  run.platform.save_answers = {std::optional<std::string>(), std::optional<std::string>(target)};
  const Json options = {{"options", {{"title", "Salvar"}, {"defaultPath", "report.pdf"}, {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}}}}};
  EXPECT_EQ(svc_test::json_of(route(run, "plugin:dialog|save", options)), nullptr);  // cancelled
  EXPECT_EQ(svc_test::error_text(write(target)), "forbidden path: " + target);
  EXPECT_EQ(svc_test::json_of(route(run, "plugin:dialog|save", options)), target);
  ASSERT_EQ(run.platform.saves.size(), 2u);
  EXPECT_EQ(run.platform.saves[1].title, "Salvar");
  EXPECT_EQ(run.platform.saves[1].default_path, "report.pdf");
  ASSERT_EQ(run.platform.saves[1].filters.size(), 1u);
  EXPECT_EQ(run.platform.saves[1].filters[0].extensions, std::vector<std::string>{"pdf"});

  EXPECT_EQ(svc_test::error_text(write(target)), "");
  EXPECT_EQ(svc_test::error_text(write(root.str() + "/elsewhere/keep.txt")), "forbidden path: " + root.str() + "/elsewhere/keep.txt");
  EXPECT_EQ(svc_test::error_text(route(run, "plugin:dialog|save", {{"options", {{"title", 5}}}})),
            "invalid args `options` for command `plugin:dialog|save`: invalid type: found the integer 5, expected a string");
  EXPECT_EQ(run.platform.saves.size(), 2u);
}

// The folder of a picked path is where it was at the pick: swapped for a link to another folder
// after the check, before the write runs, it is not written through.
TEST(DialogPick, PickedFolderSwappedForALinkIsNotWrittenThrough) {
  namespace fs = std::filesystem;
  TempDir root("dialog_swap");
  root.write("elsewhere/keep.txt", "k");
  fs::create_directories(root.path / "other");
  const std::string target = root.str() + "/elsewhere/report.pdf";
  shell::TaskRuntime runtime(shell::TaskRuntime::Options{1, 1, std::chrono::seconds(5)});
  ProgramRun run(root.str(), &runtime);
  run.platform.save_answers = {std::optional<std::string>(target)};
  ASSERT_EQ(svc_test::json_of(run.call(run.dialog, "save", Json::object())), target);

  // The one file-work thread is held while the write is checked and queued.
  std::promise<void> release, busy;
  runtime.spawn_blocking([held = release.get_future().share(), &busy] {
    busy.set_value();
    held.wait();
  });
  busy.get_future().wait();
  auto out = std::make_shared<svc_test::Awaited>();
  run.fs->call("write_text_file", svc_test::make_call("plugin:fs|write_text_file", Json{{"path", target}, {"data", "pdf"}}, out));
  fs::rename(root.path / "elsewhere", root.path / "elsewhere.moved");
  fs::create_directory_symlink(root.path / "other", root.path / "elsewhere");
  release.set_value();
  EXPECT_EQ(svc_test::error_text(out->wait()),
            "failed to open file at path: " + target + " with error: the path runs through a symbolic link");
  EXPECT_FALSE(fs::exists(root.path / "other/report.pdf"));
}

TEST(DialogPick, OtherOperationsAndBadOptions) {
  TempDir root("dialog_ops");
  ProgramRun run(root.str());
  EXPECT_EQ(svc_test::error_text(route(run, "plugin:dialog|ask", {{"message", "hi"}})),
            "Command plugin:dialog|ask not allowed by ACL");
  EXPECT_EQ(svc_test::error_text(run.call(run.dialog, "ask", {{"message", "hi"}})), "dialog operation ask is not available");
  EXPECT_EQ(svc_test::error_text(run.call(run.dialog, "open", {{"options", {{"multiple", "yes"}}}})),
            "invalid args `options` for command `plugin:dialog|open`: invalid type: found a string, expected a boolean");
  EXPECT_TRUE(run.platform.asked.empty());
}

TEST(DialogPick, FileChooserPatternsIgnoreLetterCase) {
  EXPECT_EQ(shell::linux_backend::case_insensitive_pattern("xlsx"), "*.[xX][lL][sS][xX]");
  EXPECT_EQ(shell::linux_backend::case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
}

}  // namespace
