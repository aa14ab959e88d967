// The byte-array codec of the bridge: compact writer, strict readers from text and from JSON.
#include <gtest/gtest.h>

#include <random>

#include "shell/bridge_bytes.hpp"

using shell::Bytes;
using shell::Json;

namespace {

// Pins the writer's exact text: no spaces, plain decimal numbers, and "[]" for empty input. The
// inputs 9/10 and 99/100 cross from one to two digits and from two to three. bridge_bytes_reply
// wraps that same text as a Json-kind reply, so {1} gives "[1]".
TEST(BridgeBytesWriter, CompactForm) {
  EXPECT_EQ(shell::write_bridge_bytes(Bytes{37, 80, 68, 70}), "[37,80,68,70]");
  EXPECT_EQ(shell::write_bridge_bytes(Bytes{}), "[]");
  EXPECT_EQ(shell::write_bridge_bytes(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
  auto reply = shell::bridge_bytes_reply(Bytes{1});
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(reply.json_text, "[1]");
}

TEST(BridgeBytesWriter, MatchesGenericJsonAndRoundTrips) {
  Bytes all(256 * 3);
  // The cast keeps i*7 modulo 256, so i=37 stores 259-256=3. Because 7 is odd, each run of 256
  // consecutive i yields every byte value once, so all 256 values appear three times.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  // The fixed seed gives the same 5000-byte random tail on every run, so a failure repeats.
  std::mt19937 gen(7);
  for (int i = 0; i < 5000; ++i) all.push_back(static_cast<std::uint8_t>(gen()));
  const std::string text = shell::write_bridge_bytes(all);
  // The writer must equal Json's own compact dump byte for byte, not just decode to the same
  // array.
  EXPECT_EQ(text, Json(all).dump());
  auto back = shell::read_bridge_bytes_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, all);
  // Whitespace between tokens takes the reader's slow path.
  auto pretty = shell::read_bridge_bytes_text(Json(all).dump(2));
  ASSERT_TRUE(pretty.ok()) << pretty.error();
  EXPECT_EQ(*pretty, all);
  // read_bridge_bytes takes an already parsed Json value and must give the same bytes as the text
  // reader.
  auto from_json = shell::read_bridge_bytes(Json::parse(text));
  ASSERT_TRUE(from_json.ok()) << from_json.error();
  EXPECT_EQ(*from_json, all);
  // Every length around the block-wise path's edges, with short and long elements.
  for (std::size_t n = 0; n < 120; ++n) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes b(n);
      // kind 0 gives only one-digit elements ("0," is two characters), kind 1 only three-digit
      // ones ("255," is four), and kind 2 a random mix.
      for (auto& x : b) x = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<std::uint8_t>(gen());
      auto r = shell::read_bridge_bytes_text(shell::write_bridge_bytes(b));
      ASSERT_TRUE(r.ok()) << n << ": " << r.error();
      EXPECT_EQ(*r, b) << n;
    }
  }
}

// One table row: bytes holds the expected value, or nullopt when both readers must refuse with
// exactly error; accepted rows leave error empty.
struct ReadCase {
  const char* label;
  const char* text;
  std::optional<Bytes> bytes;
  std::string error;
};

class BridgeBytesReader : public ::testing::TestWithParam<ReadCase> {};

// Both readers give the same value or the same refusal for valid JSON.
TEST_P(BridgeBytesReader, TextAndJsonAgree) {
  // Every text is also passed to Json::parse, which throws on malformed input, so each row must be
  // valid JSON; malformed text is covered by RefusesMalformedText below.
  const auto& c = GetParam();
  auto from_text = shell::read_bridge_bytes_text(c.text);
  auto from_json = shell::read_bridge_bytes(Json::parse(c.text));
  if (c.bytes) {
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    ASSERT_TRUE(from_json.ok()) << from_json.error();
    EXPECT_EQ(*from_text, *c.bytes);
    EXPECT_EQ(*from_json, *c.bytes);
  } else {
    ASSERT_FALSE(from_text.ok());
    ASSERT_FALSE(from_json.ok());
    // The two readers share one wording, so the messages are compared character for character, not
    // just for failure.
    EXPECT_EQ(from_text.error(), c.error);
    EXPECT_EQ(from_json.error(), c.error);
  }
}

// printf-style template whose single %s takes the description of the top-level value found, such
// as "an object" or "the integer 5".
const char* kNotArray = "invalid type: found %s, expected an array of integers from 0 to 255";

// Fills kNotArray through a fixed 200-character buffer, which holds the template plus the short
// descriptions used in this table.
std::string not_array(const char* found) {
  char buf[200];
  std::snprintf(buf, sizeof buf, kNotArray, found);
  return buf;
}
// Element-level refusal: found describes the bad element and index is its zero-based position, so
// "[1,256]" gives ("the integer 256", 1).
std::string bad_element(const std::string& found, int index) {
  return "invalid value: found " + found + " at index " + std::to_string(index) + ", expected an integer from 0 to 255";
}

// Each row's label becomes its test name through the last lambda. "-0" is accepted as 0, but "1.0"
// is refused as a number even though it is whole, so elements are judged by the token's form. The
// refusal echoes the token as written ("the number 1.0", not 1).
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeBytesReader,
    ::testing::Values(ReadCase{"empty", "[]", Bytes{}, ""}, ReadCase{"empty_spaced", " [ ] ", Bytes{}, ""},
                      ReadCase{"four", "[37,80,68,70]", Bytes{37, 80, 68, 70}, ""},
                      ReadCase{"spaced", "[ 0 ,\n255\t,\r7 ]", Bytes{0, 255, 7}, ""},
                      ReadCase{"minus_zero", "[-0]", Bytes{0}, ""},
                      ReadCase{"numbered_keys", R"({"0":37,"1":80})", std::nullopt, not_array("an object")},
                      ReadCase{"string", R"("JVBERg==")", std::nullopt, not_array("a string")},
                      ReadCase{"null", "null", std::nullopt, not_array("null")},
                      ReadCase{"number", "5", std::nullopt, not_array("the integer 5")},
                      ReadCase{"too_big", "[1,256]", std::nullopt, bad_element("the integer 256", 1)},
                      ReadCase{"far_too_big", "[2555]", std::nullopt, bad_element("the integer 2555", 0)},
                      ReadCase{"negative", "[-1]", std::nullopt, bad_element("the integer -1", 0)},
                      ReadCase{"fraction", "[1.5]", std::nullopt, bad_element("the number 1.5", 0)},
                      ReadCase{"whole_fraction", "[3,1.0]", std::nullopt, bad_element("the number 1.0", 1)},
                      ReadCase{"element_string", R"([1,"2"])", std::nullopt, bad_element("a string", 1)},
                      ReadCase{"element_bool", "[true]", std::nullopt, bad_element("the boolean true", 0)},
                      ReadCase{"element_null", "[null]", std::nullopt, bad_element("null", 0)},
                      ReadCase{"nested", "[[1],2]", std::nullopt, bad_element("an array", 0)},
                      ReadCase{"element_object", R"([{"a":1}])", std::nullopt, bad_element("an object", 0)}),
    [](const auto& info) { return std::string(info.param.label); });

// Text that is not JSON at all is refused by the text reader with its position.
TEST(BridgeBytesReader, RefusesMalformedText) {
  // Each text breaks JSON syntax: unclosed brackets, a trailing or leading comma, a leading zero,
  // a missing comma, text after the end, a plus sign, hex, a bare exponent or fraction, and a
  // wrong separator. Only the "invalid JSON" prefix is required, since the position detail is not
  // pinned.
  for (const char* text : {"", "[", "[1", "[1,", "[1,]", "[,1]", "[01]", "[1 2]", "[1]x", "[1]]", "[+1]", "[0x10]",
                           "[1e]", "[.5]", "[1;2]"}) {
    auto r = shell::read_bridge_bytes_text(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    if (!r.ok()) {
      // rfind with start position 0 can match only at the beginning, so a result of 0 means the
      // error starts with "invalid JSON".
      EXPECT_EQ(r.error().rfind("invalid JSON", 0), 0u) << text << " -> " << r.error();
    }
  }
  // Exponent forms are numbers, not integers, even when their value would fit.
  auto e = shell::read_bridge_bytes_text("[1e2]");
  ASSERT_FALSE(e.ok());
  // As with 1.0, the message repeats the token's own spelling, "1e2", rather than its value 100.
  EXPECT_EQ(e.error(), bad_element("the number 1e2", 0));
}

// Long arrays go through a block-wise path: a bad element anywhere in them, at any offset
// within a block, must be found and reported as for a short array; spaces are still accepted.
TEST(BridgeBytesReader, LongArraysAgreeWithTheGenericReader) {
  std::mt19937 gen(11);
  // Three 700-element bases: all one-digit, all three-digit, and random. The swept indices 300 to
  // 319 lie deep inside the array, and moving the replaced element over twenty positions shifts it
  // across several blocks.
  std::vector<Bytes> bases = {Bytes(700, 0), Bytes(700, 255), Bytes(700)};
  for (auto& b : bases[2]) b = static_cast<std::uint8_t>(gen());
  // Replacements cover an out-of-range value, a negative, a fraction, a leading zero, an oversized
  // value, a string, an array, padding on either side, an empty element (giving ",,"), null, an
  // object, and the valid values 99 and 0, which must be accepted.
  const std::vector<std::string> replacements = {"256", "-1", "1.5", "01", "1000", "\"a\"", "[1]", " 7", "7 ", "",
                                                 "null", "99", "0", "{}"};
  for (const auto& base : bases) {
    for (std::size_t index = 300; index < 320; ++index) {
      for (const auto& r : replacements) {
        std::string text = "[";
        for (std::size_t i = 0; i < base.size(); ++i) {
          if (i) text += ',';
          text += i == index ? r : std::to_string(base[i]);
        }
        text += ']';
        auto fast = shell::read_bridge_bytes_text(text);
        // Json::parse is called with no callback and exceptions off, so malformed text gives a
        // discarded value instead of throwing. This splits the cases into invalid text and
        // well-formed JSON.
        Json parsed = Json::parse(text, nullptr, false);
        // When the generic parser rejects the text (for example "01" or an empty element), the
        // text reader must refuse it too with an "invalid JSON" message; the rest of the message
        // is not compared.
        if (parsed.is_discarded()) {
          ASSERT_FALSE(fast.ok()) << "accepted invalid JSON with " << r << " at " << index;
          EXPECT_EQ(fast.error().rfind("invalid JSON", 0), 0u) << fast.error();
          continue;
        }
        auto generic = shell::read_bridge_bytes(parsed);
        // Otherwise the generic read_bridge_bytes on the parsed value is the reference: same
        // acceptance, same bytes, and the same message. The streamed error shows whichever reader
        // refused.
        ASSERT_EQ(fast.ok(), generic.ok()) << r << " at " << index << ": "
                                           << (fast.ok() ? generic.error() : fast.error());
        if (fast.ok()) {
          EXPECT_EQ(*fast, *generic) << r << " at " << index;
        } else {
          EXPECT_EQ(fast.error(), generic.error()) << r << " at " << index;
        }
      }
    }
  }
}

// Blanks inside a long array: a sixteen-character block without a comma must stop the block-wise
// path (it used to take the highest set bit of an empty mask).
TEST(BridgeBytesReader, BlocksWithoutACommaInALongArray) {
  // The run of blanks follows the comma before element 30. Sixteen is one block's width. Any run
  // of 40 or 100 blanks must contain at least one whole aligned sixteen-character block.
  for (std::size_t blanks : {16u, 40u, 100u}) {
    std::string text = "[";
    Bytes expected;
    for (int i = 0; i < 60; ++i) {
      // Elements are i*4 for i from 0 to 59, so they reach 236 and stay within a byte.
      if (i) text += i == 30 ? "," + std::string(blanks, ' ') : ",";
      text += std::to_string(i * 4);
      expected.push_back(static_cast<std::uint8_t>(i * 4));
    }
    text += "]";
    auto r = shell::read_bridge_bytes_text(text);
    ASSERT_TRUE(r.ok()) << blanks << ": " << r.error();
    EXPECT_EQ(*r, expected) << blanks;
  }
}

}  // namespace

#include "shell/args.hpp"

namespace {

// parse_call_args gives what the generic parser gives, with top-level byte arrays held as
// binary values that the argument readers turn back into arrays or bytes.
Json with_arrays(const Json& v) {
  // Arrays, numbers and strings come back from parse_call_args as the generic parser gives them,
  // so only objects need converting.
  if (!v.is_object()) return v;
  Json out = Json::object();
  // Only top-level members are examined, matching the rule that only top-level byte arrays are
  // held as binary.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_binary()) {
      Json a = Json::array();
      // Each stored byte becomes a JSON number again, so binary {37,80} compares equal to the
      // [37,80] that Json::parse produced.
      for (auto b : it->get_binary()) a.push_back(b);
      out[it.key()] = a;
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

// parse_call_args must accept each valid text and, once binary members are turned back into
// arrays, equal Json::parse. The texts cover padding, a string holding ",}]\"[" that must not end
// anything, arrays with bad elements, escaped keys, a duplicate key, non-object top levels, and a
// 100000-byte array.
TEST(ParseCallArgs, AgreesWithTheGenericParser) {
  std::mt19937 gen(5);
  Bytes big(100000);
  for (auto& b : big) b = static_cast<std::uint8_t>(gen());
  const std::vector<std::string> texts = {
      R"({"docxBytes":[37,80,68,70],"x":1})",
      R"(  { "a" : [ 1 , 2 ] , "b" : "s,}]\"[" , "c" : null }  )",
      R"({"options":{"filters":[{"name":"Planilhas","extensions":["xlsx","XLS"]}],"multiple":false}})",
      R"({"empty":[],"big":[1,256],"neg":[-1],"frac":[1.5],"mixed":[1,"2"],"nested":[[1]]})",
      R"({"a\"b":[1],"\u00e9":[2]})",
      R"({"a":[1],"a":"last"})",
      R"({})", R"([1,2,3])", "5", R"("text")",
      R"({"path":"resources/template-equipment.docx","options":{"baseDir":11}})",
      "{\"data\":" + shell::write_bridge_bytes(big) + ",\"path\":\"x\"}",
  };
  for (const auto& text : texts) {
    auto parsed = shell::parse_call_args(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(with_arrays(*parsed), Json::parse(text)) << text;
  }
  auto last = shell::parse_call_args(texts.back());
  ASSERT_TRUE(last.ok());
  // Only the binary check shows that the long array was stored compactly, since with_arrays hides
  // the difference above.
  EXPECT_TRUE((*last)["data"].is_binary());
  using namespace std::string_literals;
  // Each text is refused: a truncated object, a missing value, an unclosed or over-closed array, a
  // trailing comma, trailing text, a missing colon, an unquoted key, a leading zero, and a lone
  // 0xFF byte that is not UTF-8. The ""s literals keep the embedded NULs inside the string instead
  // of ending it there.
  for (const std::string& bad : {""s, "{"s, R"({"a":})"s, R"({"a":[1,2})"s, R"({"a":1}x)"s, R"({"a" 1})"s,
                                 R"({"a":[1,2]]})"s, R"({"a":[1,2],})"s, R"({a:1})"s, R"({"a":01})"s,
                                 "{\"a\":\"\xff\"}"s, "{\"a\":null \0x : {\"b\":1}}"s, "{\"a\":1}\0"s}) {
    auto r = shell::parse_call_args(bad);
    EXPECT_FALSE(r.ok()) << "accepted: " << bad;
  }
}

// Nesting is limited to 128 levels, the arguments object counting as the first; the refusal
// is the same whichever path reads the value.
TEST(ParseCallArgs, DeepNestingIsRefusedWithAClearError) {
  // Gives levels openers followed by as many closers, so nested(2, '[', ']') is "[[]]".
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // The arguments object is the first level and the 127 arrays inside it bring the total to 128,
  // the deepest accepted.
  const std::string deepest_allowed = R"({"options":)" + nested(127, '[', ']') + "}";
  ASSERT_TRUE(shell::parse_call_args(deepest_allowed).ok());
  std::string objects;
  // 200000 nested objects take about 1.2 MB of text and exercise depth through objects rather than
  // arrays.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200000, '}');
  // Refused texts: 129 levels counting the arguments object, very deep arrays and objects, a bare
  // top-level array 129 deep, and an unclosed deep array. The unclosed one must fail on depth
  // before its missing closers are ever seen.
  const std::string too_deep[] = {
      R"({"options":)" + nested(128, '[', ']') + "}",
      R"({"path":"x","options":)" + nested(200000, '[', ']') + "}",  // 400 KB
      R"({"options":)" + objects + "}",
      nested(129, '[', ']'),
      R"({"options":[)" + nested(200000, '[', ']'),  // never closed
  };
  for (const auto& text : too_deep) {
    auto r = shell::parse_call_args(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_EQ(r.error(), "the call's arguments are nested more than 128 levels deep") << text.substr(0, 40);
  }
  // Brackets inside strings do not count.
  ASSERT_TRUE(shell::parse_call_args(R"({"path":")" + std::string(1000, '[') + R"("})").ok());
}

// docxBytes is read three ways from the parse_call_args result: as bytes, as the JSON array it was
// written as, and refused as a string with the type found.
TEST(ParseCallArgs, ArgumentReadersSeeTheArray) {
  auto parsed = shell::parse_call_args(R"({"docxBytes":[37,80,68,70],"bad":[1,256]})");
  ASSERT_TRUE(parsed.ok());
  shell::CommandCall call;
  call.name = "convert_docx_to_pdf";
  call.args = *parsed;
  auto bytes = shell::arg_bytes(call, "docxBytes");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, (Bytes{37, 80, 68, 70}));
  auto as_json = shell::arg_json(call, "docxBytes");
  ASSERT_TRUE(as_json.ok());
  EXPECT_EQ(*as_json, Json::array({37, 80, 68, 70}));
  auto as_text = shell::arg_string(call, "docxBytes");
  ASSERT_FALSE(as_text.ok());
  // The argument and command names come first, followed by the reader's own message unchanged.
  EXPECT_EQ(as_text.error(),
            "invalid args `docxBytes` for command `convert_docx_to_pdf`: invalid type: found an array, expected a string");
  auto bad = shell::arg_bytes(call, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `bad` for command `convert_docx_to_pdf`: invalid value: found the integer 256 at index 1, "
            "expected an integer from 0 to 255");
}

}  // namespace
