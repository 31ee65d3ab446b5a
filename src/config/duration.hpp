// Durations written as in "1m30s" or "500ms", and the check interval in whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo {

// Nanoseconds of a duration text: an optional sign, then "0" alone or terms of a decimal number
// (fraction allowed) and a unit (ns, us, µs, μs, ms, s, m, h). nullopt when the text is not a
// duration, including when the sum does not fit a signed 64-bit count of nanoseconds.
std::optional<std::int64_t> parseDurationNs(std::string_view text);

// A check's `Interval`: the duration's whole seconds (towards zero), at least 5; a text that is
// not a duration gives 5, and more seconds than 32 bits hold give 2147483647.
std::int32_t intervalFromText(std::string_view text);

}  // namespace korvo
