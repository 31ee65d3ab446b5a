// The list syntax of the daemon configuration's list keys (`allow`,
// `controlUsers`, `hostNames`): entries separated by commas or blanks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// "a, b c,,d" -> a, b, c, d: empty entries are dropped. Views into `text`.
std::vector<std::string_view> splitList(std::string_view text);

// The same entries as strings of their own.
std::vector<std::string> listEntries(std::string_view text);

}  // namespace korvo
