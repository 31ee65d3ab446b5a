// Reads the state file's JSON text back into check records. Pure: no I/O, never logs.
// Written by hand because its rules (case-folded keys, deferred wrong-kind faults) match no library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/check_table.hpp"
#include "util/result.hpp"

namespace korvo {

// Deepest nesting of arrays and objects the decoder follows; deeper text is refused so that a
// hostile file cannot exhaust the stack.
inline constexpr int kMaxStateNesting = 512;

// The records of the state text in file order, or the one-line error text; nothing decoded
// before a fault is given out.
Result<std::vector<config>> decodeState(std::string_view text);

}  // namespace korvo
