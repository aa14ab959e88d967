// Routing of command calls: own commands, service calls behind the access check, the shell's
// own facilities, and the channel-data fetch.
#include <stdexcept>

#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "shell/acl.hpp"
#include "shell/router.hpp"

using bridge_test::Captured;
using bridge_test::error_text;
using bridge_test::make_call;
using shell::Json;

namespace {

// Records each operation it is given and resolves the call with "<name>:<operation>", so a test
// can see which service and operation the router picked.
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

// Grants one operation name to local calls from the window "main". The acl_allows probe below
// confirms that make_call's defaults meet these conditions.
shell::ResolvedGrants grants_for(const std::string& operation) {
  shell::ResolvedGrants g;
  shell::GrantEntry e;
  e.local = true;
  e.windows = {"main"};
  g.allowed[operation] = {e};
  return g;
}

// The handler sees every name that is not a service call, in arrival order. When it returns false,
// the router replies "not found" itself.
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

// With no grants, every plugin: name is refused as not allowed, even malformed ones with no
// operation or no service name. Neither the service nor the handler is reached.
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
    // Checking the grant on its own first means a later failure points at routing, not at the ACL.
    ASSERT_TRUE(shell::acl_allows(grants, make_call("plugin:fs|read_file", Json::object(), probe)));
  }
  FakeService fs("fs");
  // The handler returns false, so the reply must come from the service. The router splits
  // "plugin:fs|read_file" into service "fs" and operation "read_file".
  shell::Router router(grants, [](shell::CommandCall) { return false; });
  router.add_service(fs);
  Captured out;
  router.route(make_call("plugin:fs|read_file", Json{{"path", "x"}}, out));
  ASSERT_EQ(out.count(), 1u);
  EXPECT_EQ(out.replies[0].json_text, "\"fs:read_file\"");
  EXPECT_EQ(fs.operations, (std::vector<std::string>{"read_file"}));

  // Granted but nobody serves it: a clear refusal.
  auto orphan_grants = grants_for("plugin:ghost|op");
  // Built with grants only, with no handler and no services, so the granted name has nowhere to
  // go.
  shell::Router orphan(orphan_grants);
  Captured ghost;
  orphan.route(make_call("plugin:ghost|op", Json::object(), ghost));
  ASSERT_EQ(ghost.count(), 1u);
  EXPECT_EQ(error_text(ghost.replies[0]), "Command plugin:ghost|op not found: no service named ghost is registered");
}

// add_internal serves "shell:" names, which need no grants but pass only for the window "main" on
// the local origin. The window name is case-sensitive and an empty one fails. An unregistered
// internal name is reported as not found, not as refused.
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

// Text from outside that is not UTF-8 (a call name "%FF", a path with a Latin-1 byte) reaches
// the reply as U+FFFD; a handler that throws is answered with its failure and the router goes on.
TEST(Router, EveryReplyIsWritableAndAFailingCallIsAnswered) {
  shell::ResolvedGrants none;
  int handled = 0;
  // handled ends at 3 because the fourth call, a plugin: name, is refused by the ACL before any
  // handler runs.
  shell::Router router(none, [&](shell::CommandCall call) {
    ++handled;
    if (call.name == "throws") throw std::runtime_error("disk on fire");
    if (call.name != "echo") return false;
    call.resolve(Json{{"path", "/home/jos\xe9/x.txt"}});
    // The call was already resolved, so this second answer is dropped and echo receives one reply.
    call.reject("ignored: the call is answered");
    return true;
  });
  Captured bad_name, echo, throws, after;
  router.route(make_call("\xff", Json::object(), bad_name));
  router.route(make_call("echo", Json::object(), echo));
  router.route(make_call("throws", Json::object(), throws));
  router.route(make_call("plugin:fs\xff|x", Json::object(), after));
  ASSERT_EQ(bad_name.count(), 1u);
  EXPECT_EQ(error_text(bad_name.replies[0]), "Command \uFFFD not found");
  ASSERT_EQ(echo.count(), 1u);
  EXPECT_EQ(Json::parse(echo.replies[0].json_text)["path"], "/home/jos\uFFFD/x.txt");
  ASSERT_EQ(throws.count(), 1u);
  // The thrown exception's message follows "command <name> failed: ", and routing continues with
  // the next call.
  EXPECT_EQ(error_text(throws.replies[0]), "command throws failed: disk on fire");
  ASSERT_EQ(after.count(), 1u);
  EXPECT_EQ(error_text(after.replies[0]), "Command plugin:fs\uFFFD|x not allowed by ACL");
  EXPECT_EQ(handled, 3);
}

// The name given to set_channel_fetch skips the grant and window/origin checks. Here it arrives
// from window "other" on a non-local origin with no grants and is still served.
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
