// Reading the files beside the state file line by line, and loading one at start-up.
#include "state/side_file.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "state/state_file.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace korvo {

// Cuts text into lines and feeds them to callbacks, where an empty optional means success and a
// string is the error that ends the walk. The flat-object reader is built on the line walker and
// adds the line number to an error. The loading step hands its decode callback the whole text and
// turns a returned error into a log line.
std::optional<std::string> eachLine(std::string_view text,
                                    const std::function<std::optional<std::string>(std::string_view line,
                                                                                   std::size_t lineNo)>& each) {
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // For "a\nb" the first pass drops two bytes and leaves "b"; the second finds no newline and
    // drops the rest, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (std::optional<std::string> wrong = each(line, ++lineNo)) return wrong;
  }
  return std::nullopt;
}

std::optional<std::string> eachFlatObjectLine(
    std::string_view text, const std::function<std::optional<std::string>(const FlatObject&)>& each) {
  return eachLine(text, [&each](std::string_view line, std::size_t lineNo) -> std::optional<std::string> {
    // Skipped lines are still counted, so N matches the line in the file.
    if (line.empty()) return std::nullopt;
    const FlatParse parsed = parseFlatObject(line);
    // A line that failed to parse never reaches the callback, but earlier lines already have, and
    // nothing here undoes their effects.
    std::optional<std::string> wrong = parsed.error ? parsed.error : each(parsed.object);
    if (!wrong) return std::nullopt;
    return "line " + std::to_string(lineNo) + ": " + *wrong;
  });
}

void runSideFileLoadingStep(const std::string& path, std::size_t maxBytes, std::string_view what,
                            const std::function<std::optional<std::string>(std::string_view text)>& decode) {
  const std::string unable = "Unable to load " + std::string(what);
  // Comes before the check for a missing file, since a first save cut short can leave a temporary
  // file with nothing at the path itself.
  if (auto refused = removeSaveLeftovers(path)) {
    logLine(unable + ": " + *refused);
    return;
  }
  struct stat st {};
  // Only ENOENT ends the step silently, a link to a missing target included; after any other stat
  // failure the read is still tried.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  std::string text;
  if (auto err = readRegularFile(path, maxBytes, text)) {
    logLine(unable + ": " + err->text);
    return;
  }
  if (auto problem = decode(text)) {
    logLine(unable + " from " + path + ": " + *problem);
    return;
  }
  logLine("Loaded " + std::string(what) + " from " + path);
}

}  // namespace korvo
