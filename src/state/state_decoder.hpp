// Reads the state file's JSON text back into check records. Pure: no I/O, never logs.
// Written by hand because its rules (case-folded keys, deferred wrong-kind faults) match no library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// Deepest nesting of arrays and objects the decoder follows; deeper text is refused so that a
// hostile file cannot exhaust the stack.
inline constexpr int kMaxStateNesting = 512;

// Decodes the state text into records; returns the one-line error text or nullopt.
// `out` is replaced: it holds the records in file order on success and is empty on failure.
std::optional<std::string> decodeState(std::string_view text, std::vector<config>& out);

}  // namespace korvo
