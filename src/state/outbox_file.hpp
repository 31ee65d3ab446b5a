// The outbox kept beside the state file, STATEFILE.outbox, so that notifications not yet
// delivered survive a restart or a crash. Every call runs on the event-loop thread.
#pragma once

#include <optional>
#include <string>

#include "core/outbox.hpp"

namespace korvo {

// STATEFILE.outbox; empty when the state file's path is empty (nothing is kept).
std::string outboxFilePath(const std::string& stateFilePath);

// Saves the outbox as the state file is saved (by rename, with fsync), mode 0600. Error text
// or nullopt; never logs.
std::optional<std::string> writeOutboxFile(const Outbox& outbox, const std::string& stateFilePath);

// Start-up step, with the outbox on: what was saved back into it. A missing file is an empty
// outbox; a file that cannot be read is logged and the outbox starts empty.
void loadOutboxFile(Outbox& outbox, const std::string& stateFilePath);

}  // namespace korvo
