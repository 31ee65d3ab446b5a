// Splitting a list key's value into its entries.
#include "config/list_text.hpp"

namespace korvo {

// Each pass skips a run of separators, then takes the stretch up to the next one as a view: "a,
// b" gives i=0, j=1, then i=4, j=5.
std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> out;
  auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !isSeparator(text[j])) ++j;
    // Separators at the end leave j equal to i, so "a, " adds nothing after a.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> listEntries(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view entry : splitList(text)) out.emplace_back(entry);
  return out;
}

}  // namespace korvo
