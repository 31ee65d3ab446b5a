// The JSON form of records and of the table, byte for byte.
#include "core/json.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// `out` is the expected text without the surrounding quotes, which the test adds itself.
struct EscapeCase {
  std::string in;
  std::string out;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesTheExpectedBytes) {
  std::string out;
  appendJsonString(out, GetParam().in);
  EXPECT_EQ(out, "\"" + GetParam().out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(
        EscapeCase{"a<b&c>", R"(a\u003cb\u0026c\u003e)"},
        EscapeCase{"quote\" back\\", R"(quote\" back\\)"},
        EscapeCase{"l1\nl2\n", R"(l1\nl2\n)"},
        EscapeCase{"\r\t", R"(\r\t)"},
        EscapeCase{std::string("\x08\x0c\x1b\x00\x01", 5), R"(\u0008\u000c\u001b\u0000\u0001)"},
        EscapeCase{"/\x7f", "/\x7f"},
        EscapeCase{"\xe2\x82", R"(\ufffd\ufffd)"},
        EscapeCase{"x\xe2\x80\xa8y\xe2\x80\xa9", R"(x\u2028y\u2029)"},
        EscapeCase{"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9"},
        EscapeCase{"\xc0\xaf", R"(\ufffd\ufffd)"},          // overlong "/"
        EscapeCase{"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // UTF-16 surrogate
        EscapeCase{"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
        EscapeCase{"\xff\xfe", R"(\ufffd\ufffd)"},
        EscapeCase{"\xe2\x28\xa1", R"(\ufffd(\ufffd)"}));

// Pins the key order and the start values, among them thresholds written as strings and a Notify
// list that holds one empty string instead of being empty.
TEST(JsonRecord, EmptyDefinitionRecordMatchesTheReferenceText) {
  config r;
  EXPECT_EQ(encodeRecord(r),
            R"({"Name":"","Plugin":"","Argument":"","Interval":5,"Description":"","Notify":[""],)"
            R"("Output":"Waiting for output","Counter":0,"Status":0,"CurrentStatus":0,)"
            R"("WarningThreshold":"0","CriticalThreshold":"0","FlowOperator":"upwards","Hostname":""})");
}

TEST(JsonTable, EmptyIsNullAndRecordsAreCommaSeparated) {
  EXPECT_EQ(encodeTable({}), "null");
  config a;
  a.Name = "a";
  a.CurrentStatus = -1;
  a.Notify = {"x", "y z"};
  config b;
  // Written as a subtraction because 2147483648 does not fit in an int, so the lowest value has no
  // plain int literal.
  b.Counter = -2147483647 - 1;
  // Built with encodeRecord itself, so this proves just the brackets and the comma; the searches
  // below check the field values.
  std::string want = "[" + encodeRecord(a) + "," + encodeRecord(b) + "]";
  EXPECT_EQ(encodeTable({a, b}), want);
  EXPECT_NE(encodeRecord(a).find(R"("Notify":["x","y z"])"), std::string::npos);
  EXPECT_NE(encodeRecord(a).find(R"("CurrentStatus":-1,)"), std::string::npos);
  EXPECT_NE(encodeRecord(b).find(R"("Counter":-2147483648,)"), std::string::npos);
}

// The end of the text so far decides: after an opening brace or in an empty string no comma is
// written, otherwise one is. That also works inside a nested object, with no state kept between
// calls.
TEST(JsonFields, ACommaGoesBeforeEachFieldButTheFirst) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"{", R"({"a":"x\"y","n":-9223372036854775808,"m":)"},
      {R"({"id":1)", R"({"id":1,"a":"x\"y","n":-9223372036854775808,"m":)"},
      {R"({"o":{)", R"({"o":{"a":"x\"y","n":-9223372036854775808,"m":)"},
      {"", R"("a":"x\"y","n":-9223372036854775808,"m":)"},
  };
  for (const auto& c : cases) {
    std::string out = c.before;
    appendJsonText(out, "a", "x\"y");
    // The lowest value is the hard one: its magnitude does not fit in int64_t, so it cannot simply
    // be negated before printing.
    appendJsonNumber(out, "n", INT64_MIN);
    appendJsonField(out, "m");
    EXPECT_EQ(out, c.after) << c.before;
  }
}

TEST(SchedulerPass, CountsUpAndResetsDueChecks) {
  std::vector<config> t(3);
  t[0].Interval = 5;
  t[1].Interval = 5;
  t[1].Counter = 4;
  t[2].Interval = 2147483647;
  // The counter is already at the largest int, so a plain increment would overflow; the check must
  // fall due and go back to 0.
  t[2].Counter = 2147483647;
  auto due = schedulerPass(t);
  EXPECT_EQ(due, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(t[0].Counter, 1);
  EXPECT_EQ(t[1].Counter, 0);
  EXPECT_EQ(t[2].Counter, 0);
  // A fresh check with Interval 5 falls due in the fifth pass.
  std::vector<config> one(1);
  int pass = 0;
  while (schedulerPass(one).empty()) ++pass;
  // The loop counts the four passes that found nothing due; the fifth ended it uncounted, hence
  // the + 1.
  EXPECT_EQ(pass + 1, 5);
  // A negative counter postpones the run.
  one[0].Counter = -3;
  // Starting at 1 includes the pass that ends the loop: from -3 up to the Interval of 5 takes 8
  // passes.
  pass = 1;
  while (schedulerPass(one).empty()) ++pass;
  EXPECT_EQ(pass, 8);
}

}  // namespace
}  // namespace korvo
