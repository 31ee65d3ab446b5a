// Hexadecimal digits both ways: the one digit table of the daemon's escapes (JSON's \u00XX,
// the configuration's \xNN, percent-encoding) and the one digit reader of its decoders.
#pragma once

#include <cstddef>
#include <string>

namespace korvo::hex {

enum class Case { Lower, Upper };

// The value of one hex digit of either case, or -1 when `c` is none.
constexpr int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digit of a value 0-15.
constexpr char digit(unsigned v, Case c = Case::Lower) {
  return (c == Case::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 0xF];
}

// Appends the `digits` low hex digits of `v`, most significant first.
inline void append(std::string& out, unsigned long v, int digits, Case c = Case::Lower) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(digit(static_cast<unsigned>(v >> shift), c));
}

// The value of `n` hex digits at p (the caller checked there are n), or -1 when one is not a digit.
constexpr long parse(const char* p, std::size_t n) {
  long v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = digitValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace korvo::hex
