// Query-string decoding and the counter parser used by the status handler.
#include "status/query.hpp"

#include "util/hex.hpp"

namespace korvo {

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const long byte = hex::parse(text.data() + i + 1, 2);
      if (byte < 0) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    const std::optional<std::string> decodedKey = percentDecode(rawKey, true);
    if (!decodedKey || *decodedKey != key) continue;
    // A malformed value drops the whole pair, so a later pair of the same key counts.
    if (std::optional<std::string> value = percentDecode(rawValue, true)) return std::move(*value);
  }
  return std::string();
}

std::optional<std::int32_t> parseCounter(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate in 64 bits and stop as soon as the value leaves the 32-bit range,
  // so any number of digits is safe.
  constexpr std::int64_t limit = std::int64_t{1} << 31;  // |INT32_MIN|
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  if (!negative && value == limit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace korvo
