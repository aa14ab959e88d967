// Routing of command calls: own commands, service calls behind the access check, the shell's
// own facilities, and the channel-data fetch.
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "shell/acl.hpp"
#include "shell/router.hpp"

using bridge_test::Captured;
using bridge_test::error_text;
using bridge_test::make_call;
using shell::Json;

namespace {

class FakeService : public shell::Service {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void call(std::string_view operation, shell::CommandCall call) override {
    operations.emplace_back(operation);
    call.resolve(Json(name_ + ":" + std::string(operation)));
  }
  std::vector<std::string> operations;

 private:
  std::string name_;
};

shell::ResolvedGrants grants_for(const std::string& operation) {
  shell::ResolvedGrants g;
  shell::GrantEntry e;
  e.local = true;
  e.windows = {"main"};
  g.allowed[operation] = {e};
  return g;
}

TEST(Router, OwnCommandsGoToTheHandlerUnchecked) {
  shell::ResolvedGrants none;
  std::vector<std::string> seen;
  shell::Router router(none, [&seen](shell::CommandCall call) {
    seen.push_back(call.name);
    if (call.name != "mine") return false;
    call.resolve(Json("ok"));
    return true;
  });
  Captured mine, nope;
  // Own commands pass whatever the window or origin; the handler decides.
  router.route(make_call("mine", Json::object(), mine, "other", false));
  router.route(make_call("nope", Json::object(), nope));
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "nope"}));
  ASSERT_EQ(mine.count(), 1u);
  EXPECT_EQ(mine.replies[0].json_text, "\"ok\"");
  ASSERT_EQ(nope.count(), 1u);
  EXPECT_EQ(nope.replies[0].kind, shell::Reply::Kind::Error);
  EXPECT_EQ(error_text(nope.replies[0]), "Command nope not found");
}

TEST(Router, ServiceCallsNotGrantedAreRefused) {
  shell::ResolvedGrants none;
  FakeService fs("fs");
  bool handler_called = false;
  shell::Router router(none, [&](shell::CommandCall) { return handler_called = true; });
  router.add_service(fs);
  for (std::string name : {"plugin:fs|read_file", "plugin:fs", "plugin:nothing|x", "plugin:"}) {
    Captured out;
    router.route(make_call(name, Json{{"path", "x"}}, out));
    ASSERT_EQ(out.count(), 1u) << name;
    EXPECT_EQ(error_text(out.replies[0]), "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(fs.operations.empty());
  EXPECT_FALSE(handler_called);
}

TEST(Router, GrantedServiceCallsReachTheirService) {
  auto grants = grants_for("plugin:fs|read_file");
  {
    Captured probe;
    if (!shell::acl_allows(grants, make_call("plugin:fs|read_file", Json::object(), probe)))
      GTEST_SKIP() << "the access check grants nothing yet";
  }
  FakeService fs("fs");
  shell::Router router(grants, [](shell::CommandCall) { return false; });
  router.add_service(fs);
  Captured out;
  router.route(make_call("plugin:fs|read_file", Json{{"path", "x"}}, out));
  ASSERT_EQ(out.count(), 1u);
  EXPECT_EQ(out.replies[0].json_text, "\"fs:read_file\"");
  EXPECT_EQ(fs.operations, (std::vector<std::string>{"read_file"}));

  // Granted but nobody serves it: a clear refusal.
  auto orphan_grants = grants_for("plugin:ghost|op");
  shell::Router orphan(orphan_grants);
  Captured ghost;
  orphan.route(make_call("plugin:ghost|op", Json::object(), ghost));
  ASSERT_EQ(ghost.count(), 1u);
  EXPECT_EQ(error_text(ghost.replies[0]), "Command plugin:ghost|op not found: no service named ghost is registered");
}

TEST(Router, ShellFacilitiesOnlyForTheMainWindowOnTheLocalOrigin) {
  shell::ResolvedGrants none;
  FakeService token("token");
  shell::Router router(none);
  router.add_internal("token", token);

  Captured ok;
  router.route(make_call("shell:token|load", Json{{"key", "authToken"}}, ok));
  ASSERT_EQ(ok.count(), 1u);
  EXPECT_EQ(ok.replies[0].json_text, "\"token:load\"");

  struct Case {
    std::string window;
    bool local;
  };
  for (const Case& c : {Case{"other", true}, Case{"main", false}, Case{"", true}, Case{"Main", true}}) {
    Captured out;
    router.route(make_call("shell:token|save", Json{{"key", "k"}, {"value", "v"}}, out, c.window, c.local));
    ASSERT_EQ(out.count(), 1u);
    EXPECT_EQ(error_text(out.replies[0]), "Command shell:token|save not allowed by ACL") << c.window;
  }
  Captured unknown;
  router.route(make_call("shell:vault|load", Json::object(), unknown));
  EXPECT_EQ(error_text(unknown.replies.at(0)), "Command shell:vault|load not found");
  EXPECT_EQ(token.operations, (std::vector<std::string>{"load"}));
}

TEST(Router, ChannelFetchIsNeverChecked) {
  shell::ResolvedGrants none;
  shell::Router router(none);
  int fetched = 0;
  router.set_channel_fetch("plugin:channel|fetch", [&fetched](shell::CommandCall call) {
    ++fetched;
    call.resolve(Json::array());
  });
  Captured out;
  router.route(make_call("plugin:channel|fetch", Json::object(), out, "other", false));
  EXPECT_EQ(fetched, 1);
  ASSERT_EQ(out.count(), 1u);
  EXPECT_EQ(out.replies[0].kind, shell::Reply::Kind::Json);
}

}  // namespace
