// The one UTF-8 rule and the hex digits: where well-formed text ends, what a character decodes
// to, and the digits both ways. The JSON writer, the state decoder, the configuration reader and
// the metrics labels all lean on these.
#include "util/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/hex.hpp"

namespace korvo {
namespace {

struct Sequence {
  std::string_view bytes;
  std::size_t length;  // of the well-formed sequence at the start; 0: none
  char32_t value;      // what decode gives (U+FFFD for a refused sequence)
};

TEST(Utf8, SequenceLengthFollowsTheRfc3629Boundaries) {
  const std::vector<Sequence> cases = {
      {"", 0, 0},
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xC0\x80", 0, 0xFFFD},            // overlong NUL
      {"\xC1\xBF", 0, 0xFFFD},            // overlong
      {"\xC2", 0, 0xFFFD},                // cut short
      {"\xC2\x41", 0, 0xFFFD},            // no continuation
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE0\x9F\xBF", 0, 0xFFFD},        // overlong
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xED\xA0\x80", 0, 0xFFFD},        // a surrogate
      {"\xEF\xBF\xBD", 3, 0xFFFD},        // U+FFFD itself, well formed
      {"\xE2\x80", 0, 0xFFFD},            // cut short
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF0\x8F\xBF\xBF", 0, 0xFFFD},    // overlong
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0xFFFD},    // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0xFFFD},
      {"\x80", 0, 0xFFFD},                // a continuation byte alone
      {"\xE2\x82\xAC rest", 3, 0x20AC},   // only the first character counts
  };
  for (const Sequence& c : cases) {
    const std::string label = ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(utf8::sequenceLength(c.bytes), c.length) << label;
    if (c.bytes.empty()) continue;
    const utf8::Rune r = utf8::decode(c.bytes);
    EXPECT_EQ(r.value, c.value) << label;
    EXPECT_EQ(r.size, c.length == 0 ? 1 : c.length) << label;
  }
}

TEST(Utf8, AppendEncodesWhatDecodeReads) {
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    utf8::append(out, cp);
    EXPECT_EQ(utf8::sequenceLength(out), out.size()) << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8::decode(out).value, cp) << static_cast<unsigned>(cp);
  }
}

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(hex::digitValue('0'), 0);
  EXPECT_EQ(hex::digitValue('9'), 9);
  EXPECT_EQ(hex::digitValue('a'), 10);
  EXPECT_EQ(hex::digitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex::digitValue(c), -1) << c;
  EXPECT_EQ(hex::parse("00fF", 4), 0xFF);
  EXPECT_EQ(hex::parse("D83D", 4), 0xD83D);
  EXPECT_EQ(hex::parse("12x4", 4), -1);
  std::string out;
  hex::append(out, 0xAB, 2);
  hex::append(out, 0xAB, 2, hex::Case::Upper);
  hex::append(out, 0x1F600, 8);
  EXPECT_EQ(out, "abAB0001f600");
}

}  // namespace
}  // namespace korvo
