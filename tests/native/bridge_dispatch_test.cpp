// The program's command handler and the argument reading it relies on.
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "dispatch.hpp"
#include "shell/args.hpp"
#include "shell/router.hpp"

using bridge_test::Captured;
using bridge_test::error_text;
using bridge_test::make_call;
using shell::Json;

namespace {

// One hello case. text is compared after parsing the reply's json_text as a JSON string, so error
// replies must carry a JSON string too.
struct HelloCase {
  const char* label;
  shell::Payload args;
  shell::Reply::Kind kind;
  std::string text;  // the JSON string replied, or the error text
};

class HelloTable : public ::testing::TestWithParam<HelloCase> {};

// A true result means dispatch_command took the name. hello must reply exactly once, on the
// calling thread, before dispatch returns, unlike the conversion below.
TEST_P(HelloTable, AnswersBeforeReturning) {
  const auto& c = GetParam();
  Captured out;
  ASSERT_TRUE(pelmora::dispatch_command(make_call("hello", c.args, out)));
  ASSERT_EQ(out.count(), 1u) << "hello must be answered within the call";
  EXPECT_EQ(out.thread, std::this_thread::get_id());
  const auto& r = out.replies[0];
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(Json::parse(r.json_text).get<std::string>(), c.text);
}

// The username is used verbatim: empty, surrounding spaces, quotes, backslash, newline and UTF-8
// all survive, and extra keys are ignored. An absent key, a null payload, the wrong type, and a
// bytes payload each get their own refusal detail.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloTable,
    ::testing::Values(
        HelloCase{"name", Json{{"username", "Ana"}}, shell::Reply::Kind::Json, "Hello, Ana"},
        HelloCase{"empty", Json{{"username", ""}}, shell::Reply::Kind::Json, "Hello, "},
        HelloCase{"extra_keys", Json{{"username", "Ana"}, {"docxBytes", {1, 2}}, {"x", nullptr}},
                  shell::Reply::Kind::Json, "Hello, Ana"},
        HelloCase{"untrimmed_and_escaped", Json{{"username", " Jos\xc3\xa9 \"a\"\\\n "}},
                  shell::Reply::Kind::Json, "Hello,  Jos\xc3\xa9 \"a\"\\\n "},
        HelloCase{"missing", Json::object(), shell::Reply::Kind::Error,
                  "invalid args `username` for command `hello`: command hello missing required key username"},
        HelloCase{"no_args", Json(), shell::Reply::Kind::Error,
                  "invalid args `username` for command `hello`: command hello missing required key username"},
        HelloCase{"number", Json{{"username", 5}}, shell::Reply::Kind::Error,
                  "invalid args `username` for command `hello`: invalid type: found the integer 5, expected a string"},
        HelloCase{"null", Json{{"username", nullptr}}, shell::Reply::Kind::Error,
                  "invalid args `username` for command `hello`: invalid type: found null, expected a string"},
        HelloCase{"bytes_payload", shell::Bytes{1, 2, 3}, shell::Reply::Kind::Error,
                  "invalid args `username` for command `hello`: command hello expected a value for key username "
                  "but the IPC call used a bytes payload"}),
    [](const auto& info) { return std::string(info.param.label); });

// The raw text shows the quote escaped as \", so the reply is a well-formed JSON string literal
// and not a bare concatenation.
TEST(Dispatch, HelloReplyIsJsonEscaped) {
  Captured out;
  ASSERT_TRUE(pelmora::dispatch_command(make_call("hello", Json{{"username", "a\"b"}}, out)));
  EXPECT_EQ(out.replies.at(0).json_text, R"("Hello, a\"b")");
}

// Names must match exactly, so changes of case, extra spaces, prefixes and extensions of the real
// names are all refused. dispatch_command then returns false without replying. The Router, given
// dispatch_command_shim as its handler, answers "Command <name> not found" once.
TEST(Dispatch, OtherNamesAreDroppedAndRefusedByTheRouter) {
  shell::ResolvedGrants grants;
  shell::Router router(grants, pelmora::dispatch_command_shim);
  for (std::string name : {"Hello", "hello ", " hello", "hell", "HELLO", "convert_docx_to_pdfx",
                           "convert_docx_to_pd", "Convert_docx_to_pdf", "", "nope"}) {
    Captured direct;
    EXPECT_FALSE(pelmora::dispatch_command(make_call(name, Json{{"username", "Ana"}}, direct))) << name;
    EXPECT_EQ(direct.count(), 0u) << name;

    Captured routed;
    router.route(make_call(name, Json{{"username", "Ana"}}, routed));
    ASSERT_EQ(routed.count(), 1u) << name;
    EXPECT_EQ(routed.replies[0].kind, shell::Reply::Kind::Error);
    EXPECT_EQ(error_text(routed.replies[0]), "Command " + name + " not found");
  }
}

// The conversion is handed to a job without its arguments being read: whatever they are, the
// dispatcher returns at once without replying, and the reply comes from a worker thread.
TEST(Dispatch, ConversionIsAnsweredByItsJob) {
  // The inputs cannot be read as the conversion's arguments, yet dispatch still returns true. Each
  // is answered with an error only by the job: once, and from a thread other than the caller's.
  std::vector<shell::Payload> inputs = {Json::object(), Json{{"docxBytes", Json::object()}}, shell::Bytes{1, 2}};
  for (auto& args : inputs) {
    Captured out;
    std::thread::id caller = std::this_thread::get_id();
    ASSERT_TRUE(pelmora::dispatch_command(make_call("convert_docx_to_pdf", args, out)));
    // An empty result from wait() means no reply arrived.
    auto r = out.wait();
    ASSERT_TRUE(r.has_value()) << "the job never answered";
    EXPECT_EQ(r->kind, shell::Reply::Kind::Error);
    EXPECT_NE(out.thread, caller);
    EXPECT_EQ(out.count(), 1u);
  }
}

// dispatch_command_shim, the form handed to the Router, leads to the same job, and that job's
// refusal names the missing docxBytes key.
TEST(Dispatch, ConversionWithoutBytesIsRefusedByTheJob) {
  Captured out;
  ASSERT_TRUE(pelmora::dispatch_command_shim(make_call("convert_docx_to_pdf", Json::object(), out)));
  auto r = out.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(error_text(*r),
            "invalid args `docxBytes` for command `convert_docx_to_pdf`: command convert_docx_to_pdf missing "
            "required key docxBytes");
}

// Argument reading of "docxBytes" as the conversion job does it.
struct BytesCase {
  const char* label;
  shell::Payload args;
  std::optional<shell::Bytes> bytes;  // expected value, or nothing for a refusal
  std::string detail;                 // expected refusal detail
};

class DocxBytesTable : public ::testing::TestWithParam<BytesCase> {};

// arg_bytes reads straight from the call. The Captured only satisfies make_call; no reply is
// expected from reading arguments.
TEST_P(DocxBytesTable, Reads) {
  const auto& c = GetParam();
  Captured unused;
  auto r = shell::arg_bytes(make_call("convert_docx_to_pdf", c.args, unused), "docxBytes");
  if (c.bytes) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.bytes);
  } else {
    ASSERT_FALSE(r.ok());
    // Each refusal is its detail prefixed with the argument name and the command name.
    EXPECT_EQ(r.error(), "invalid args `docxBytes` for command `convert_docx_to_pdf`: " + c.detail);
  }
}

// Only an array of integers from 0 to 255 under docxBytes is accepted, and other keys are ignored.
// Numbered-key objects, a base64-like string, nested arrays, the wrong key spelling, a bytes
// payload, and arguments that are not an object each get a distinct detail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocxBytesTable,
    ::testing::Values(
        BytesCase{"bytes", Json{{"docxBytes", {37, 80, 68, 70}}, {"other", "x"}}, shell::Bytes{37, 80, 68, 70}, ""},
        BytesCase{"empty", Json{{"docxBytes", Json::array()}}, shell::Bytes{}, ""},
        BytesCase{"edges", Json{{"docxBytes", {0, 255}}}, shell::Bytes{0, 255}, ""},
        BytesCase{"numbered_keys", Json{{"docxBytes", {{"0", 37}, {"1", 80}}}}, std::nullopt,
                  "invalid type: found an object, expected an array of integers from 0 to 255"},
        BytesCase{"too_big", Json{{"docxBytes", {1, 256}}}, std::nullopt,
                  "invalid value: found the integer 256 at index 1, expected an integer from 0 to 255"},
        BytesCase{"negative", Json{{"docxBytes", {-1}}}, std::nullopt,
                  "invalid value: found the integer -1 at index 0, expected an integer from 0 to 255"},
        BytesCase{"fraction", Json{{"docxBytes", {1.5}}}, std::nullopt,
                  "invalid value: found the number 1.5 at index 0, expected an integer from 0 to 255"},
        BytesCase{"string", Json{{"docxBytes", "JVBERg=="}}, std::nullopt,
                  "invalid type: found a string, expected an array of integers from 0 to 255"},
        BytesCase{"nested", Json{{"docxBytes", Json::array({Json::array({1})})}}, std::nullopt,
                  "invalid value: found an array at index 0, expected an integer from 0 to 255"},
        BytesCase{"missing", Json{{"docx_bytes", {1}}}, std::nullopt,
                  "command convert_docx_to_pdf missing required key docxBytes"},
        BytesCase{"bytes_payload", shell::Bytes{1, 2}, std::nullopt,
                  "command convert_docx_to_pdf expected a value for key docxBytes but the IPC call used a bytes "
                  "payload"},
        BytesCase{"args_not_object", Json::array({1, 2}), std::nullopt,
                  "invalid type: found an array, expected an object of arguments"}),
    [](const auto& info) { return std::string(info.param.label); });

// arg_json returns the nested object as it is. For an absent key, arg_optional_json succeeds with
// no value while arg_json refuses it as missing. Names containing ':' and '|' appear verbatim in
// the message.
TEST(Args, OptionalAndGenericValues) {
  Captured unused;
  auto call = make_call("plugin:fs|read_file", Json{{"path", "a"}, {"options", {{"baseDir", 11}}}}, unused);
  auto options = shell::arg_json(call, "options");
  ASSERT_TRUE(options.ok());
  EXPECT_EQ((*options)["baseDir"], 11);
  auto absent = shell::arg_optional_json(call, "nothing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto missing = shell::arg_json(call, "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `nothing` for command `plugin:fs|read_file`: command plugin:fs|read_file missing required "
            "key nothing");
}

}  // namespace
