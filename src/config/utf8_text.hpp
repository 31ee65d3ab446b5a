// UTF-8 helpers of the configuration reader: white-space trimming by Unicode's White_Space
// property and the double-quoted, backslash-escaped form that error texts quote bytes in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace korvo::utf8 {

// True for the characters Unicode calls printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrintable(char32_t c);

// Length in bytes of the white-space character at the start (or end) of `text`, 0 when none.
std::size_t leadingSpace(std::string_view text);
std::size_t trailingSpace(std::string_view text);

std::string_view trimLeft(std::string_view text);
std::string_view trim(std::string_view text);

// The text in double quotes with escapes for quotes, backslashes, control characters,
// bytes that are not valid UTF-8 (\xNN) and non-printable characters (\uXXXX, \UXXXXXXXX).
std::string quote(std::string_view text);

}  // namespace korvo::utf8
