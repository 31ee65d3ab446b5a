// The state file: saving the whole check table, and loading it back into the table at start-up.
// Every call runs on the event-loop thread, like every other access to the table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// Saves the whole configArray; error text or nullopt. Never logs.
std::optional<std::string> writeStateFile(const std::string& path);

// Merges decoded records into configArray by Name, then logs "Loading state completed".
void loadState(const std::vector<config>& loadedState);

// Start-up step: read, decode, loadState, log "Loaded state from PATH" (or the failure lines).
void runStateLoadingStep(const std::string& path);

}  // namespace korvo
