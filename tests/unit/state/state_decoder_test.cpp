// The state decoder: which texts it accepts with which records, and which it refuses with what.
#include "state/state_decoder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korvo {
namespace {

// A record with every field empty or 0, written out field by field; the cases start from it and
// set what the text gives. That a null or an empty object decodes to exactly this is checked on
// its own, against the JSON text, below.
config zero() {
  // Every field is named so that none keeps the start value config() would give it, such as
  // Interval 5. Designated initializers have to follow the order in which the fields are declared.
  return config{.Name = "",
                .Plugin = "",
                .Argument = "",
                .Interval = 0,
                .Description = "",
                .Notify = {},
                .Output = "",
                .Counter = 0,
                .Status = 0,
                .CurrentStatus = 0,
                .WarningThreshold = "",
                .CriticalThreshold = "",
                .FlowOperator = "",
                .Hostname = ""};
}

// Edits a fresh zero record and returns it by value, so a table entry can be written as one
// expression that states only the fields its text sets.
template <typename Edit>
config zeroWith(Edit edit) {
  config r = zero();
  edit(r);
  return r;
}

// A record for the round trip through encodeTable and decodeState, filled with text an encoder or
// decoder could easily spoil: quotes, angle brackets, control characters and characters of several
// bytes. It also has a negative number and an empty notifier between two others, which must keep
// its place.
config fullRecord() {
  config r;
  r.Name = "disk <root> & \"more\"";
  r.Plugin = "check_disk";
  r.Argument = "-w 80 -c 90";
  r.Interval = 30;
  // The spaces after \x01 and \x7f matter: a hex escape in C++ takes in every hex digit that
  // follows it.
  r.Description = "line1\nline2\ttab \x01 \x7f /";
  // The bytes e2 80 a8 are U+2028, a line separator that is legal in JSON text but that some
  // encoders write as an escape.
  r.Notify = {"mail ops", "", "sms \xe2\x80\xa8"};
  // The euro sign takes three bytes. The second character lies above U+FFFF, so as a JSON escape
  // it would need a surrogate pair.
  r.Output = "\xe2\x82\xac \xf0\x9f\x98\x80 DISK OK\n";
  r.Counter = 12;
  r.Status = 2;
  r.CurrentStatus = -1;
  r.WarningThreshold = "80";
  r.CriticalThreshold = "90";
  r.FlowOperator = "downwards";
  r.Hostname = "host-1";
  return r;
}

// One text that must decode, with the records it must give. The label becomes part of the test
// name, so it may hold only letters, digits and underscores and must be unique within its suite.
struct Accepted {
  const char* label;
  std::string text;
  std::vector<config> records;
};

class DecodeAccepts : public ::testing::TestWithParam<Accepted> {};

// Records are compared through their JSON form, which shows every field on a mismatch.
TEST_P(DecodeAccepts, GivesTheExpectedRecords) {
  const Result<std::vector<config>> out = decodeState(GetParam().text);
  // The records may be read only after success, so a failure has to end the test here.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(encodeTable(*out), encodeTable(GetParam().records));
  EXPECT_EQ(out->size(), GetParam().records.size());
}

// A null or an empty object stands for a record with every field empty or 0: not the start
// values a new check gets (Interval 5, one empty notifier, "Waiting for output", thresholds "0",
// "upwards"), and nothing of a record decoded before it.
TEST(DecodeState, NullAndEmptyObjectGiveEveryFieldEmptyOrZero) {
  // Written out by hand rather than taken from zero(), so that the expectation does not lean on
  // the helper; the last line of the test then ties the two together.
  const std::string empty =
      R"({"Name":"","Plugin":"","Argument":"","Interval":0,"Description":"","Notify":[],"Output":"",)"
      R"("Counter":0,"Status":0,"CurrentStatus":0,"WarningThreshold":"","CriticalThreshold":"",)"
      R"("FlowOperator":"","Hostname":""})";
  config full;
  full.Name = "disk";
  full.Counter = 3;
  full.Notify = {"mail"};
  // The third text puts a full record first, so that any value carried over from it would show in
  // the two records after it.
  const std::string texts[] = {"[null]", "[{}]", "[" + encodeRecord(full) + ",null,{}]"};
  for (const std::string& text : texts) {
    const Result<std::vector<config>> out = decodeState(text);
    ASSERT_TRUE(out) << out.error().message();
    // With no records the loop below would not run once and the test would pass without checking
    // anything.
    ASSERT_FALSE(out->empty()) << text;
    // A lone record is checked from index 0. The text with three records starts at 1, which skips
    // the full one and checks those from null and {}.
    for (std::size_t i = out->size() == 1 ? 0 : 1; i < out->size(); ++i) {
      EXPECT_EQ(encodeRecord((*out)[i]), empty) << text << " record " << i;
    }
  }
  EXPECT_EQ(encodeRecord(zero()), empty);  // the cases' starting point is that record
}

// The cases go from whole-text shapes to key matching, duplicates, null, number limits, escapes
// and broken UTF-8. Null leaves a text or number as it was, even one set by an earlier duplicate,
// but it empties a list. The lambda at the end names each test by its label instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAccepts,
    ::testing::Values(
        Accepted{"null", "null", {}},
        Accepted{"empty_array", " [ ]\n", {}},
        Accepted{"null_element_is_all_zero", "[null]", {zero()}},
        Accepted{"empty_object_is_all_zero", "[{}]", {zero()}},
        Accepted{"written_table_round_trips", encodeTable({fullRecord(), config()}),
                 {fullRecord(), config()}},
        Accepted{"white_space_between_all_tokens",
                 " \t\r\n[ \n{ \"Name\" : \"a\" ,\r\"Counter\"\t:\t7 ,\"Notify\" : [ \"x\" , \"y\" ] } , null ]\n ",
                 {zeroWith([](config& r) { r.Name = "a"; r.Counter = 7; r.Notify = {"x", "y"}; }), zero()}},
        Accepted{"keys_match_ignoring_ascii_case",
                 R"([{"name":"a","COUNTER":3,"cUrReNtStAtUs":-1,"output":"o","notify":["n"],"FLOWOPERATOR":"up"}])",
                 {zeroWith([](config& r) {
                   r.Name = "a"; r.Counter = 3; r.CurrentStatus = -1; r.Output = "o"; r.Notify = {"n"};
                   r.FlowOperator = "up";
                 })}},
        Accepted{"escaped_key_matches", R"([{"Na\u006de":"x","\u0043ounter":1}])",
                 {zeroWith([](config& r) { r.Name = "x"; r.Counter = 1; })}},
        Accepted{"later_duplicate_wins_whatever_its_case",
                 R"([{"Counter":1,"counter":2,"Name":"a","NAME":"b","Notify":["x","y"],"notify":["z"]}])",
                 {zeroWith([](config& r) { r.Counter = 2; r.Name = "b"; r.Notify = {"z"}; })}},
        Accepted{"unknown_keys_are_skipped_with_nested_values",
                 R"([{"Extra":{"a":[1,{"b":null}],"c":"\u00e9"},"Name":"x","Other":true,"N":-1.5e+3,"Namex":"no"}])",
                 {zeroWith([](config& r) { r.Name = "x"; })}},
        Accepted{"null_values_keep_zero",
                 R"([{"Name":null,"Counter":null,"Notify":null,"Output":null,"Interval":null}])", {zero()}},
        Accepted{"null_leaves_earlier_duplicate_but_empties_list",
                 R"([{"Name":"a","name":null,"Counter":4,"counter":null,"Notify":["x"],"notify":null}])",
                 {zeroWith([](config& r) { r.Name = "a"; r.Counter = 4; })}},
        Accepted{"null_in_notify_is_empty_text", R"([{"Notify":["a",null,""]}])",
                 {zeroWith([](config& r) { r.Notify = {"a", "", ""}; })}},
        Accepted{"int32_limits_and_negative_zero",
                 R"([{"Counter":-2147483648,"Status":2147483647,"CurrentStatus":-0,"Interval":0}])",
                 {zeroWith([](config& r) {
                   // Both ends of the int32 range are accepted; the values one step beyond,
                   // 2147483648 and -2147483649, are among the refused cases. -0 is a whole number
                   // and gives 0.
                   r.Counter = INT32_MIN; r.Status = INT32_MAX; r.CurrentStatus = 0;
                 })}},
        Accepted{"every_escape", R"([{"Output":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\u0000|"}])",
                 {zeroWith([](config& r) {
                   // The length is passed because the text holds a NUL byte, at which a plain C
                   // string would end. It is 8 single characters, A, 2 bytes for U+00E9, 3 for
                   // U+20AC, the NUL and the bar: 8 + 1 + 2 + 3 + 1 + 1 = 16.
                   r.Output = std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\0|", 16);
                 })}},
        Accepted{"surrogates", R"([{"Output":"\ud83d\ude00|\uD83Dx|\ude00|\ud83d\u0041|\ud83d\ud83d\ude00|\ud83d"}])",
                 {zeroWith([](config& r) {
                   r.Output = "\xf0\x9f\x98\x80|\xef\xbf\xbdx|\xef\xbf\xbd|\xef\xbf\xbd"
                              "A|\xef\xbf\xbd\xf0\x9f\x98\x80|\xef\xbf\xbd";
                 })}},
        Accepted{"bad_utf8_becomes_one_replacement_per_byte",
                 "[{\"Output\":\"a\xff|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xe2\x82\xac\x7f\"}]",
                 {zeroWith([](config& r) {
                   // U+FFFD in UTF-8, the replacement for one bad byte.
                   const std::string rc = "\xef\xbf\xbd";
                   // Each bad byte is replaced by itself, not each bad sequence: ff gives one, the
                   // cut-off e2 82 two, the overlong c0 af two, and the encoded surrogate ed a0 80
                   // three. The complete euro sign and 7f pass unchanged.
                   r.Output = "a" + rc + "|" + rc + rc + "|" + rc + rc + "|" + rc + rc + rc + "|\xe2\x82\xac\x7f";
                 })}},
        Accepted{"bad_utf8_in_key_does_not_match", "[{\"Nam\xe5\":\"x\"}]", {zero()}}),
    [](const auto& info) { return std::string(info.param.label); });

// One text that must be refused, with the exact message. The label follows the same rules as in
// Accepted, since it also names the test.
struct Refused {
  const char* label;
  std::string text;
  std::string error;  // the whole one-line text
};

// Three suites below share this one test body; their prefixes CutOff, Syntax and WrongKind keep
// the test names apart.
class DecodeRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefuses, WithItsOneLineText) {
  // A refusal carries no records at all: nothing decoded before the fault may be used.
  const Result<std::vector<config>> out = decodeState(GetParam().text);
  // Ends the test if the text was decoded, as there would be no error to ask for below.
  ASSERT_FALSE(out);
  const std::string err = out.error().message();
  EXPECT_EQ(err, GetParam().error);
  // The message must stay on one line even if the offending character is a line feed, which is
  // therefore shown as a backslash and an n.
  EXPECT_EQ(err.find('\n'), std::string::npos);
}

// Text that is sound as far as it goes but stops too soon gets this one message, wherever it
// stops.
const std::string kEnd = "unexpected end of JSON input";

// Each text ends in a different state of the decoder. Running out differs from meeting a wrong
// character: nul gives this message, while tru followed by a brace, in the next suite, names the
// brace. Blank text counts as no value at all, not as an empty table.
INSTANTIATE_TEST_SUITE_P(
    CutOff, DecodeRefuses,
    ::testing::Values(Refused{"empty", "", kEnd}, Refused{"blank", " \n\t", kEnd},
                      Refused{"open_array", "[", kEnd}, Refused{"open_object", "[{", kEnd},
                      Refused{"after_key", R"([{"Name")", kEnd}, Refused{"after_colon", R"([{"Name":)", kEnd},
                      Refused{"in_string", R"([{"Name":"ab)", kEnd}, Refused{"in_escape", R"([{"Name":"a\)", kEnd},
                      Refused{"in_unicode_escape", R"([{"Name":"\u12)", kEnd},
                      Refused{"in_literal", "nul", kEnd}, Refused{"after_comma", "[null,", kEnd},
                      Refused{"in_number", R"([{"Counter":-)", kEnd},
                      Refused{"in_exponent", R"([{"Counter":1e)", kEnd}),
    [](const auto& info) { return std::string(info.param.label); });

// The message names the first character that does not fit and the place where it was met. In 01
// the 0 is already a complete number, so the 1 is reported as following a finished value. Unlike
// keys, literals must match in case, so Null is refused at its N. The last case shows the
// precedence: a value of the wrong kind does not end the scan, and a syntax fault later in the
// text is reported instead of it.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRefuses,
    ::testing::Values(
        Refused{"stray_close", "]", "invalid character ']' looking for beginning of value"},
        Refused{"text_after_array", "[] x", "invalid character 'x' after top-level value"},
        Refused{"second_value", "null null", "invalid character 'n' after top-level value"},
        Refused{"trailing_comma_array", "[null,]", "invalid character ']' looking for beginning of value"},
        Refused{"trailing_comma_object", R"([{"Name":"a",}])",
                "invalid character '}' looking for beginning of object key string"},
        Refused{"unquoted_key", "[{Name:1}]", "invalid character 'N' looking for beginning of object key string"},
        Refused{"missing_colon", R"([{"Name" "a"}])", "invalid character '\"' after object key"},
        Refused{"missing_comma_object", R"([{"Name":"a" "Counter":1}])",
                "invalid character '\"' after object key:value pair"},
        Refused{"missing_comma_array", "[null null]", "invalid character 'n' after array element"},
        Refused{"single_quotes", "['a']", "invalid character '\\'' looking for beginning of value"},
        Refused{"raw_line_feed_in_string", "[{\"Name\":\"a\nb\"}]", "invalid character '\\n' in string literal"},
        Refused{"raw_control_in_string", "[{\"Name\":\"a\x01\"}]", "invalid character '\\x01' in string literal"},
        Refused{"unknown_escape", R"([{"Name":"\x"}])", "invalid character 'x' in string escape code"},
        Refused{"bad_hex_escape", R"([{"Name":"\u12G4"}])",
                "invalid character 'G' in \\u hexadecimal character escape"},
        Refused{"bad_escape_after_high_surrogate", R"([{"Name":"\ud83d\uZZZZ"}])",
                "invalid character 'Z' in \\u hexadecimal character escape"},
        Refused{"bad_literal_in_unknown_key", R"([{"X":tru}])",
                "invalid character '}' in literal true (expecting 'e')"},
        Refused{"capital_literal", "[Null]", "invalid character 'N' looking for beginning of value"},
        Refused{"leading_zero", R"([{"Counter":01}])", "invalid character '1' after object key:value pair"},
        Refused{"plus_sign", R"([{"Counter":+1}])", "invalid character '+' looking for beginning of value"},
        Refused{"bare_fraction", R"([{"Counter":.5}])", "invalid character '.' looking for beginning of value"},
        Refused{"minus_alone", R"([{"Counter":-x}])", "invalid character 'x' in numeric literal"},
        Refused{"empty_fraction", R"([{"Counter":1.}])", "invalid character '}' after decimal point in numeric literal"},
        Refused{"empty_exponent", R"([{"Counter":1e+}])", "invalid character '}' in exponent of numeric literal"},
        Refused{"byte_order_mark", "\xef\xbb\xbf[]", "invalid character '\\xef' looking for beginning of value"},
        Refused{"syntax_after_wrong_kind_wins", R"([{"Counter":"1"}, x])",
                "invalid character 'x' looking for beginning of value"}),
    [](const auto& info) { return std::string(info.param.label); });

// These texts are well-formed JSON whose values do not fit the field. Numbers are judged by how
// they are written: 1.0 and 1e3 are whole in value but refused for an int32. Fields are named by
// their own spelling, so the key counter is reported as Counter. A number of 60 digits is cut to
// its first 40 and three dots. Of several such faults the first is named, and sound records around
// it do not save the text.
INSTANTIATE_TEST_SUITE_P(
    WrongKind, DecodeRefuses,
    ::testing::Values(
        Refused{"object_at_top", R"({"Name":"a"})", "cannot unmarshal object into value of type []config"},
        Refused{"string_at_top", R"("x")", "cannot unmarshal string into value of type []config"},
        Refused{"number_at_top", "12", "cannot unmarshal number into value of type []config"},
        Refused{"bool_at_top", "true", "cannot unmarshal bool into value of type []config"},
        Refused{"number_element", "[1]", "cannot unmarshal number into array element of type config"},
        Refused{"array_element", "[null,[]]", "cannot unmarshal array into array element of type config"},
        Refused{"counter_as_string", R"([{"Counter":"1"}])", "cannot unmarshal string into field Counter of type int32"},
        Refused{"counter_with_fraction", R"([{"Counter":1.0}])",
                "cannot unmarshal number 1.0 into field Counter of type int32"},
        Refused{"counter_with_exponent", R"([{"counter":1e3}])",
                "cannot unmarshal number 1e3 into field Counter of type int32"},
        Refused{"counter_above_int32", R"([{"Counter":2147483648}])",
                "cannot unmarshal number 2147483648 into field Counter of type int32"},
        Refused{"status_below_int32", R"([{"Status":-2147483649}])",
                "cannot unmarshal number -2147483649 into field Status of type int32"},
        Refused{"huge_number_is_shortened", R"([{"Status":)" + std::string(60, '9') + "}]",
                "cannot unmarshal number " + std::string(40, '9') + "... into field Status of type int32"},
        Refused{"interval_too_though_not_merged", R"([{"Interval":true}])",
                "cannot unmarshal bool into field Interval of type int32"},
        Refused{"name_as_number", R"([{"Name":5}])", "cannot unmarshal number into field Name of type string"},
        Refused{"output_as_object", R"([{"Output":{}}])", "cannot unmarshal object into field Output of type string"},
        Refused{"notify_as_string", R"([{"Notify":"a"}])",
                "cannot unmarshal string into field Notify of type []string"},
        Refused{"notify_element_number", R"([{"Notify":["a",1]}])",
                "cannot unmarshal number into field Notify of type string"},
        Refused{"first_fault_is_named", R"([{"Counter":"a"},{"Status":1.5},{"Name":1}])",
                "cannot unmarshal string into field Counter of type int32"},
        Refused{"fault_among_sound_records",
                R"([{"Name":"a","Counter":1},{"Name":"b","Counter":"2"},{"Name":"c","Counter":3}])",
                "cannot unmarshal string into field Counter of type int32"}),
    [](const auto& info) { return std::string(info.param.label); });

// Outer array 1, record 2, then arrays under an unknown key up to `depth` in all.
std::string nestedTo(int depth) {
  // The outer array and the record take two levels: depth 5 leaves 3 arrays and gives
  // [{"X":[[[]]]}]. The depth must be at least 3, as with 2 the key would have no value.
  const int arrays = depth - 2;
  return R"([{"X":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}]";
}

TEST(DecodeState, NestingIsBoundedAtTheLimit) {
  // Gives a fixed text when decoding succeeds, so that a wrongly accepted input shows up as a
  // plain mismatch and error() is called only on a failure.
  const auto errorOf = [](const std::string& text) {
    const Result<std::vector<config>> r = decodeState(text);
    return r ? std::string("(decoded)") : r.error().message();
  };
  const Result<std::vector<config>> atLimit = decodeState(nestedTo(kMaxStateNesting));
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  // The nested arrays sit under an unknown key and are skipped, which leaves one record. Skipped
  // values still count towards the depth, as the next check shows.
  EXPECT_EQ(atLimit->size(), 1u);
  // Built from the constant, so the expectation follows a change of the limit.
  const std::string tooDeep = "exceeded maximum nesting depth of " + std::to_string(kMaxStateNesting);
  // One level past the limit is enough to be refused, so the limit itself is the last depth
  // accepted.
  EXPECT_EQ(errorOf(nestedTo(kMaxStateNesting + 1)), tooDeep);
  // A hostile file far deeper than the stack could follow is refused, not crashed on.
  EXPECT_EQ(errorOf(std::string(1000000, '[')), tooDeep);
  // Nested objects must count like nested arrays. None of these is closed, so getting the depth
  // message rather than the one for unexpected end shows that the decoder stops at the limit and
  // does not read on to the end.
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  EXPECT_EQ(errorOf(R"([{"X":)" + objects), tooDeep);
}

}  // namespace
}  // namespace korvo
