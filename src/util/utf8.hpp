// UTF-8, the one rule of well-formed text (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) that the JSON writer, the state decoder and the configuration
// reader all follow. Pure; the checks sit in the header because the encoders run them per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at the start of `text` (1 for ASCII), or 0 when the
// text is empty or does not begin with one.
constexpr std::size_t sequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  const std::size_t left = text.size();
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// One decoded character: `size` bytes long; an invalid sequence decodes as U+FFFD with size 1.
struct Rune {
  char32_t value;
  std::size_t size;
};

// Decodes the character at the start of a non-empty text.
Rune decode(std::string_view text);

// Appends the encoding of `cp` (at most U+10FFFF, not a surrogate).
void append(std::string& out, char32_t cp);

}  // namespace korvo::utf8
