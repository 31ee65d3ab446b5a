// The state file: saving the whole check table, and loading it back into the table at start-up.
// Every call runs on the event-loop thread, like every other access to the table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <vector>

#include "core/check_stats.hpp"
#include "core/check_table.hpp"

namespace korvo {

// The largest state file loaded: room for 10,000 checks that each keep 64 KiB of plain output
// (about 700 MB of JSON) with a margin. A larger file is not read ("read PATH: file too large").
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;

// Replaces the file at `path` by `text` with the state file's crash safety: a temporary file
// beside it, synced and renamed over it (the old file's mode and owner kept; `newMode` less the
// umask for a new one), so a crash never leaves it half written; where no temporary file can be
// made there, the file is rewritten in place. Symbolic links are followed to the file they name,
// except one another user planted in a sticky folder. Error text or nullopt; never logs.
std::optional<std::string> saveReplacing(const std::string& path, std::string_view text, mode_t newMode);

// Removes the temporary files that saves of `path` cut short left beside it; the error text when
// `path` is a link that is not followed.
std::optional<std::string> removeSaveLeftovers(const std::string& path);

// Saves the whole table; error text or nullopt. Never logs; counts the save (and a failure) in
// `stats`. Replaces the file by rename; a failed save leaves the old file as it was. A FIFO, a
// device or a socket at the path is never opened ("open PATH: not a regular file").
std::optional<std::string> writeStateFile(const CheckTable& table, DaemonStats& stats, const std::string& path);

// Merges decoded records into `table` by Name, then logs "Loading state completed".
void loadState(CheckTable& table, const std::vector<config>& loadedState);

// Start-up step: remove the temporary files of saves cut short, then read (a regular file of at
// most kMaxStateFileBytes), decode, loadState, log "Loaded state from PATH" (or the failure lines).
void runStateLoadingStep(CheckTable& table, const std::string& path);

}  // namespace korvo
