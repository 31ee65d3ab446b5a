// Query strings of request URLs: percent decoding, the first value of a key, and
// the parser for counter values. Pure functions; nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// Decodes %XX escapes (either case of hex digit); with `plusIsBlank` a "+" reads
// as a blank, as in query strings. A "%" not followed by two hex digits makes the
// whole text malformed: nullopt.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// The first value given for `key` in the raw query string, decoded; "" when the
// key is missing. Pairs are separated by "&" only; a pair that holds a ";" or a
// malformed escape (in its key or its value) is skipped as if it were absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// A counter value: an optional "+" or "-", then one or more ASCII digits, within
// the signed 32-bit range; leading zeros are fine. Anything else is nullopt.
std::optional<std::int32_t> parseCounter(std::string_view text);

}  // namespace korvo
