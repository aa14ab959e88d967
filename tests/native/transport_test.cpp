// The transport's reading of one request: refusals carry the reason the arguments were refused.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/transport.hpp"

namespace {

constexpr std::string_view kOrigin = "pelmora://localhost";
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

shell::IpcRequest request_with_body(const std::string& body) {
  shell::IpcRequest request;
  request.headers["pelmora-invoke-key"] = std::string(kKey);
  request.headers["pelmora-command"] = "plugin%3Afs%7Cread_file";
  request.headers["content-type"] = "application/json";
  request.body.assign(body.begin(), body.end());
  request.page = std::string(kOrigin) + "/";
  return request;
}

TEST(Transport, RefusedArgumentsSayWhy) {
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"deep nesting", "{\"path\":\"x\",\"options\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
       "the call's arguments are nested more than 128 levels deep"},
      {"not JSON", "{\"path\":", "the call's arguments are not valid JSON"},
  };
  for (const Case& c : cases) {
    auto read = shell::read_ipc_call(request_with_body(c.body), kOrigin, kKey);
    const auto* refusal = std::get_if<shell::IpcRefusal>(&read);
    ASSERT_NE(refusal, nullptr) << c.what;
    EXPECT_EQ(refusal->status, 400) << c.what;
    EXPECT_EQ(refusal->text, c.text) << c.what;
  }
}

// The key is checked before the body is read: a request without it costs nothing to refuse.
TEST(Transport, BodyIsReadOnlyForACallWithTheKey) {
  const shell::IpcRequest base = request_with_body("{\"path\":\"a.txt\"}");
  for (const char* given : {"", "wrong", "0123456789abcdef0123456789abcdef"}) {
    SCOPED_TRACE(given);
    auto headers = base.headers;
    if (*given) headers["pelmora-invoke-key"] = given;
    else headers.erase("pelmora-invoke-key");
    int reads = 0;
    auto read = shell::read_ipc_call(
        headers, [&] { ++reads; return std::optional<shell::Bytes>(base.body); }, base.page, kOrigin, kKey);
    const bool keyed = std::string_view(given) == kKey;
    EXPECT_EQ(reads, keyed ? 1 : 0);
    if (keyed) {
      EXPECT_NE(std::get_if<shell::CommandCall>(&read), nullptr);
    } else {
      const auto* refusal = std::get_if<shell::IpcRefusal>(&read);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->status, 403);
    }
  }
  // A body that cannot be read is refused as such.
  auto unreadable = shell::read_ipc_call(base.headers, [] { return std::optional<shell::Bytes>(); }, base.page, kOrigin, kKey);
  ASSERT_NE(std::get_if<shell::IpcRefusal>(&unreadable), nullptr);
  EXPECT_EQ(std::get<shell::IpcRefusal>(unreadable).status, 400);
}

TEST(Transport, ValidArgumentsReachTheCall) {
  auto read = shell::read_ipc_call(request_with_body("{\"path\":\"a.txt\"}"), kOrigin, kKey);
  const auto* call = std::get_if<shell::CommandCall>(&read);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "plugin:fs|read_file");
  const auto* args = std::get_if<shell::Json>(&call->args);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ((*args)["path"], "a.txt");
}

}  // namespace
