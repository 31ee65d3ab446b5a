// Duration texts of check intervals and the interval in whole seconds they give.
#include "config/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvo {
namespace {

// Nanoseconds in a second. A signed 64-bit count of them holds at most 2562047 whole hours, which
// is why 2562048h is refused below.
constexpr std::int64_t kS = 1'000'000'000;

// One sign may lead the whole text, each number needs a unit, and only a bare zero may go without.
// Digits may be missing on one side of the point but not on both.
TEST(Duration, ParsesTheGrammarAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    // nullopt means the text was refused, which differs from a valid duration of 0.
    std::optional<std::int64_t> ns;
  };
  // The limits differ by sign: 9223372036854775808ns is refused, yet its negative is INT64_MIN and
  // valid. Sums are checked as well as single terms, since twice 2^63 would wrap to 0 in 64 bits.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"00s", 0},
      {"10s", 10 * kS},
      {"+10s", 10 * kS},
      {"-10m", -600 * kS},
      {"1m30s", 90 * kS},
      {"1.5m", 90 * kS},
      {"1.5h", 5400 * kS},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4'005'006},
      {"4.9s", 4'900'000'000},
      {".5s", 500'000'000},
      {"5.s", 5 * kS},
      {"500ms", 500'000'000},
      {"300us", 300'000},
      {"300\xC2\xB5s", 300'000},  // micro sign
      {"300\xCE\xBCs", 300'000},  // Greek mu
      {"1ns", 1},
      {"0.0000000001s", 0},
      {"1.000000000000000000001s", kS},  // excess fraction digits stop counting
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h", std::int64_t{2562047} * 3600 * kS},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"10", std::nullopt},
      {"1m0", std::nullopt},
      {"10 s", std::nullopt},
      {" 10s", std::nullopt},
      {"10S", std::nullopt},
      {"10sec", std::nullopt},
      {"10d", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {".", std::nullopt},
      {"1..5s", std::nullopt},
      {"1h-1m", std::nullopt},
      {"--1s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775809ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},  // must not wrap to 0
  };
  for (const Case& c : cases) EXPECT_EQ(parseDurationNs(c.text), c.ns) << '"' << c.text << '"';
}

// Fractions of a second are dropped before the limits apply, so 5.9s gives 5 and 6.999s gives 6.
// Short, negative and unreadable texts all give 5. 2562047h parses and is held at INT32_MAX, but
// 9223372036854775808ns does not parse and so gives 5.
TEST(Duration, IntervalIsWholeSecondsAtLeastFiveAndSaturates) {
  struct Case {
    const char* text;
    std::int32_t interval;
  };
  const Case cases[] = {
      {"", 5},          {"0", 5},          {"10", 5},         {"10s", 10},      {"4.9s", 5},
      {"5.9s", 5},      {"6.999s", 6},     {"90s", 90},       {"1m30s", 90},    {"1.5m", 90},
      {"2m", 120},      {"500ms", 5},      {"-10m", 5},       {"10 s", 5},      {"10S", 5},
      {"10sec", 5},     {"5s", 5},         {"4.999999999s", 5}, {"1h", 3600},
      {"2147483647s", INT32_MAX},          {"2147483648s", INT32_MAX},
      {"2562047h", INT32_MAX},             {"9223372036854775808ns", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(intervalFromText(c.text), c.interval) << '"' << c.text << '"';
}

}  // namespace
}  // namespace korvo
