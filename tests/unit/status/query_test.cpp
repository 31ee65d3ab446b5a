// Query-string lookup and the counter parser: the exact rules clients rely on
// when they name a check and set its counter.
#include "status/query.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

struct QueryCase {
  const char* query;
  const char* key;
  const char* expected;
};

TEST(QueryValue, FollowsFormDecodingAndSkipsBadPairs) {
  const QueryCase cases[] = {
      {"check=a&check=b", "check", "a"},                 // first value counts
      {"counter=5&check=web", "check", "web"},
      {"check=a+b", "check", "a b"},                     // "+" is a blank
      {"check=a%20b%2bc", "check", "a b+c"},             // escapes in either case
      {"check=%2B7", "check", "+7"},
      {"counter=+7", "counter", " 7"},
      {"check=a=b", "check", "a=b"},                     // only the first "=" splits
      {"ch%65ck=x", "check", "x"},                       // keys are decoded too
      {"CHECK=x", "check", ""},                          // keys are case-sensitive
      {"check", "check", ""},                            // no "=": empty value
      {"check=", "check", ""},
      {"", "check", ""},
      {"&&check=x&", "check", "x"},
      {"check=a;b&check=c", "check", "c"},               // a pair with ";" is skipped
      {"x=1;check=a", "check", ""},                      // ";" is no separator
      {"check=%zz&check=ok", "check", "ok"},             // malformed value: pair skipped
      {"check=%4&check=ok", "check", "ok"},              // cut-off escape
      {"check=%", "check", ""},
      {"check%=a&check=b", "check", "b"},                // malformed key: pair skipped
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(queryValue(c.query, c.key), c.expected) << "query: " << c.query;
  }
}

TEST(QueryValue, KeepsBytesThatDecodeToNul) {
  EXPECT_EQ(queryValue("check=a%00b", "check"), std::string("a\0b", 3));
}

TEST(PercentDecode, ReadsPlusAsBlankOnlyInQueryMode) {
  EXPECT_EQ(percentDecode("/a+b%2F", false), "/a+b/");
  EXPECT_EQ(percentDecode("/a+b%2F", true), "/a b/");
  EXPECT_EQ(percentDecode("%g0", false), std::nullopt);
  EXPECT_EQ(percentDecode("ab%", false), std::nullopt);
}

struct CounterCase {
  const char* text;
  std::optional<std::int32_t> expected;
};

TEST(ParseCounter, AcceptsSignedDecimalInInt32Range) {
  const CounterCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-5", -5},
      {"-0", 0},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"000000000000000000002147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {" 7", std::nullopt},  // what counter=+7 decodes to
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const CounterCase& c : cases) {
    EXPECT_EQ(parseCounter(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

}  // namespace
}  // namespace korvo
