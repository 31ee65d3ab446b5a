// What the files beside the state file share: reading one line by line, and the start-up step
// that loads one. Only the loading step logs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/flat_json.hpp"

namespace korvo {

// Hands each line of `text` to `each` with its number (from 1), without its '\n'; a last line
// without one counts too, a final '\n' starts none. Stops at the first line `each` finds wrong
// and returns its error text; nullopt when every line is right.
std::optional<std::string> eachLine(std::string_view text,
                                    const std::function<std::optional<std::string>(std::string_view line,
                                                                                   std::size_t lineNo)>& each);

// Each line that is not empty parsed as one flat JSON object and handed to `each`. The first
// error, the parser's or the one `each` returns, comes back as "line N: " and its text.
std::optional<std::string> eachFlatObjectLine(
    std::string_view text, const std::function<std::optional<std::string>(const FlatObject&)>& each);

// Start-up step for the file at `path`: remove the temporary files of saves cut short; nothing
// more when there is no file; else read it (a regular file of at most `maxBytes`) and `decode`
// it. Logs "Loaded WHAT from PATH", or "Unable to load WHAT: " with why it was not read, or
// "Unable to load WHAT from PATH: " with the error `decode` returns.
void runSideFileLoadingStep(const std::string& path, std::size_t maxBytes, std::string_view what,
                            const std::function<std::optional<std::string>(std::string_view text)>& decode);

}  // namespace korvo
