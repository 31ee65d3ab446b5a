// The flat JSON object reader: what it takes, and the one line it gives for what it refuses.
#include "core/flat_json.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(FlatJson, ReadsScalarsOfEveryKind) {
  const FlatParse p = parseFlatObject(
      " {\"s\":\"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\",\"n\":-12,\"f\":1.5e3,\"t\":true,\"x\":false,\"z\":null} \n");
  // The message dereferences the error, which is fine because gtest evaluates it only when the
  // assertion fails.
  ASSERT_FALSE(p.error) << *p.error;
  ASSERT_EQ(p.object.fields.size(), 6u);
  EXPECT_EQ(p.object.find("s")->text, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(p.object.find("n")->integer(), -12);
  EXPECT_EQ(p.object.find("f")->kind, FlatValue::Kind::Number);
  // The value is 1500, yet a number written with a fraction or exponent does not count as an
  // integer.
  EXPECT_EQ(p.object.find("f")->integer(), std::nullopt);
  EXPECT_TRUE(p.object.find("t")->boolean);
  EXPECT_EQ(p.object.find("x")->kind, FlatValue::Kind::Bool);
  EXPECT_FALSE(p.object.find("x")->boolean);
  EXPECT_EQ(p.object.find("z")->kind, FlatValue::Kind::Null);
  // A missing field gives a null pointer, whereas a field holding JSON null is found and has
  // Kind::Null.
  EXPECT_EQ(p.object.find("missing"), nullptr);
  EXPECT_TRUE(parseFlatObject("{}").object.fields.empty());
  // A refused text also comes back with no fields, so it is the unset error that marks an empty
  // object as valid.
  EXPECT_FALSE(parseFlatObject("{}").error);
}

TEST(FlatJson, RefusesWhatIsNotOneFlatObject) {
  // The message depends on where reading stops. In `{"a":01}` the 0 is already a complete number,
  // so the complaint is about the 1 found where a comma or brace belongs, not about an invalid
  // number.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "expected a JSON object"},
      {"[]", "expected a JSON object"},
      {"\"a\"", "expected a JSON object"},
      {"{", "expected a field name in double quotes"},
      {"{a:1}", "expected a field name in double quotes"},
      {"{\"a\" 1}", "expected \":\" after field \"a\""},
      {"{\"a\":1,}", "expected a field name in double quotes"},
      {"{\"a\":1 \"b\":2}", "expected \",\" or \"}\" in the object"},
      {"{\"a\":1}{}", "text after the JSON object"},
      {"{\"a\":1,\"a\":2}", "field \"a\" given twice"},
      {"{\"a\":{}}", "field \"a\" must not be an object or a list"},
      {"{\"a\":[1]}", "field \"a\" must not be an object or a list"},
      {"{\"a\":tru}", "field \"a\" has no valid JSON value"},
      {"{\"a\":'x'}", "field \"a\" has no valid JSON value"},
      {"{\"a\":01}", "expected \",\" or \"}\" in the object"},
      {"{\"a\":-}", "invalid number"},
      {"{\"a\":1.}", "invalid number"},
      {"{\"a\":1e}", "invalid number"},
      {"{\"a\":\"x", "unterminated string"},
      {"{\"a\":\"x\ty\"}", "control character in a string"},
      {"{\"a\":\"\\x\"}", "invalid escape in a string"},
      {"{\"a\":\"\\u12\"}", "invalid \\u escape"},
      {"{\"a\":\"\\ud800\"}", "unpaired surrogate in a string"},
      {"{\"a\":\"\\udc00\"}", "unpaired surrogate in a string"},
      {"{\"a\":\"\\ud800\\u0041\"}", "unpaired surrogate in a string"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8 in a string"},
      {"{\"a\":\"\xc0\xaf\"}", "invalid UTF-8 in a string"},      // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", "invalid UTF-8 in a string"},  // an encoded surrogate
      {"{\"\xe2\x82\":1}", "invalid UTF-8 in a string"},          // cut short
      {"{\"a\\nb\":1,\"a\\nb\":2}", "field \"a\\nb\" given twice"},  // one line, whatever the name
  };
  for (const auto& [text, line] : cases) {
    const FlatParse p = parseFlatObject(text);
    // Must be an ASSERT: the next line dereferences the error.
    ASSERT_TRUE(p.error) << text;
    EXPECT_EQ(*p.error, line) << text;
    // Fields read before the fault are not handed out: `{"a":1,}` fails after a was read, and the
    // object is still empty.
    EXPECT_TRUE(p.object.fields.empty()) << text;
  }
}

}  // namespace
}  // namespace korvo
