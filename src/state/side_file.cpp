// Reading the files beside the state file line by line.
#include "state/side_file.hpp"

namespace korvo {

std::optional<std::string> eachLine(std::string_view text,
                                    const std::function<std::optional<std::string>(std::string_view line,
                                                                                   std::size_t lineNo)>& each) {
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (std::optional<std::string> wrong = each(line, ++lineNo)) return wrong;
  }
  return std::nullopt;
}

std::optional<std::string> eachFlatObjectLine(
    std::string_view text, const std::function<std::optional<std::string>(const FlatObject&)>& each) {
  return eachLine(text, [&each](std::string_view line, std::size_t lineNo) -> std::optional<std::string> {
    if (line.empty()) return std::nullopt;
    const FlatParse parsed = parseFlatObject(line);
    std::optional<std::string> wrong = parsed.error ? parsed.error : each(parsed.object);
    if (!wrong) return std::nullopt;
    return "line " + std::to_string(lineNo) + ": " + *wrong;
  });
}

}  // namespace korvo
