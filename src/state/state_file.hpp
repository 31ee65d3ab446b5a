// The state file: saving the whole check table, and loading it back into the table at start-up.
// Every call runs on the event-loop thread, like every other access to the table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/check_stats.hpp"
#include "core/check_table.hpp"

namespace korvo {

// The largest state file loaded: room for 10,000 checks that each keep 64 KiB of plain output
// (about 700 MB of JSON) with a margin. A larger file is not read ("read PATH: file too large").
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;

// Saves the whole table; error text or nullopt. Never logs; counts the save (and a failure) in
// `stats`. Replaces the file by rename; a failed save leaves the old file as it was. A FIFO, a
// device or a socket at the path is never opened ("open PATH: not a regular file").
std::optional<std::string> writeStateFile(const CheckTable& table, DaemonStats& stats, const std::string& path);

// Saves `text` at `path` as the state file is saved: by rename of a synced temporary file beside
// it, links followed, only ever a regular file; a new file gets `mode` less the umask, an old
// one keeps its own. Error text or nullopt; never logs. For the files kept beside the state file.
std::optional<std::string> saveText(const std::string& path, std::string_view text, mode_t mode);

// Removes what saves that were cut short (the process killed between creating the temporary
// file and renaming it) left beside `target`: only regular files named as our saves name them.
void removeStaleTemporaryFiles(const std::string& target);

// Merges decoded records into `table` by Name, then logs "Loading state completed".
void loadState(CheckTable& table, const std::vector<config>& loadedState);

// Start-up step: remove the temporary files of saves cut short, then read (a regular file of at
// most kMaxStateFileBytes), decode, loadState, log "Loaded state from PATH" (or the failure lines).
void runStateLoadingStep(CheckTable& table, const std::string& path);

}  // namespace korvo
