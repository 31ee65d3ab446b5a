// The silences file: the quiet store saved beside the state file ("STATEFILE.silences"), one
// JSON object a line, with the state file's crash safety and mode 0600 (it holds who did what
// and why). The state file's own format never changes for it. Runs on the loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/check_table.hpp"
#include "core/silences.hpp"

namespace korvo {

// Where the quiet store of a state file at `stateFilePath` is kept.
std::string silencesPathFor(const std::string& stateFilePath);

// The store as the file holds it: the next id, then each silence and each acknowledgement (by
// the check's file name), in id and table order.
std::string encodeQuiet(const QuietStore& quiet, const CheckTable& table);

// Puts what `text` holds into `quiet`: acknowledgements bound again to the checks of `table` by
// file name (one whose check is gone is dropped), entries ended by `now` dropped. The error line
// names the first line that is not an entry; nothing is taken from such a file.
std::optional<std::string> decodeQuiet(std::string_view text, QuietStore& quiet, const CheckTable& table,
                                       std::int64_t now);

// Saves the store; error text or nullopt. Never logs.
std::optional<std::string> writeQuietFile(const QuietStore& quiet, const CheckTable& table, const std::string& path);

// Start-up step: removes what cut-short saves left, then loads the file when there is one;
// logs "Loaded silences from PATH" or why not (a missing file is not a fault: nothing logged).
void runQuietLoadingStep(QuietStore& quiet, const CheckTable& table, const std::string& path, std::int64_t now);

}  // namespace korvo
