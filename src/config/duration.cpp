// The duration grammar of check intervals. Fractions are scaled in double precision, which is
// nanosecond-accurate for every unit up to hours, so "1.5m" is exactly 90 s.
#include "config/duration.hpp"

#include <array>
#include <utility>

namespace korvo {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitNs(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, ns] : kUnits) {
    if (name == unit) return ns;
  }
  return std::nullopt;
}

// Leading digits as an integer; nullopt when they exceed 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits as value / scale; digits beyond 63 bits of precision are skipped.
void leadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    value = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<std::int64_t> parseDurationNs(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    const std::size_t before = s.size();
    const std::optional<std::uint64_t> whole = leadingInt(s);
    if (!whole) return std::nullopt;
    const bool hasWhole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != at;
    }
    if (!hasWhole && !hasFraction) return std::nullopt;  // ".s"

    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    const std::optional<std::uint64_t> unit = unitNs(s.substr(0, unitLen));
    if (!unit) return std::nullopt;  // a missing unit included
    s.remove_prefix(unitLen);

    if (*whole > kLimit / *unit) return std::nullopt;
    std::uint64_t v = *whole * *unit;
    if (fraction > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    if (v > kLimit - total) return std::nullopt;  // checked before adding: 2^63 + 2^63 wraps to 0
    total += v;
  }
  if (negative) return static_cast<std::int64_t>(~total + 1);
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::int32_t intervalFromText(std::string_view text) {
  constexpr std::int64_t kMinimum = 5;
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  const std::int64_t seconds = parseDurationNs(text).value_or(0) / kNsPerSecond;
  if (seconds < kMinimum) return static_cast<std::int32_t>(kMinimum);
  // Beyond 68 years the interval saturates: the check simply never falls due in practice.
  if (seconds > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(seconds);
}

}  // namespace korvo
