// The passive checks' clocks saved beside the state file ("STATEFILE.passive"): for each, the
// time of its last result and of a start without its result, so that a restart neither
// forgives a missed run nor raises a false one. The state file's crash safety, mode 0600; the
// state file's own format never changes for it. Runs on the loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/check_table.hpp"
#include "core/passive.hpp"

namespace korvo {

std::string passivePathFor(const std::string& stateFilePath);

// One line a check, by its file name: "LASTMS STARTEDMS FILE", STARTEDMS "-" when none.
std::string encodePassive(const PassiveStore& passive, const CheckTable& table);

// Restores the clocks of the passive checks of `table` that `text` names; the error names the
// first line that is not an entry, and nothing is taken from such a file.
std::optional<std::string> decodePassive(std::string_view text, PassiveStore& passive, const CheckTable& table);

// Saves the clocks; error text or nullopt. Never logs.
std::optional<std::string> writePassiveFile(const PassiveStore& passive, const CheckTable& table,
                                            const std::string& path);

// Start-up step: removes what cut-short saves left, then loads the file when there is one; logs
// "Loaded passive check times from PATH" or why not (a missing file is not a fault).
void runPassiveLoadingStep(PassiveStore& passive, const CheckTable& table, const std::string& path);

}  // namespace korvo
