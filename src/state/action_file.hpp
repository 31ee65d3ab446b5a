// The account of actions, kept beside the state file: for every check with an action, the
// times of the actions still in its window and whether it was given up, so that a daemon that
// is restarted (or a board that reboots in a loop) cannot start its count again. Every call runs
// on the event-loop thread.
#pragma once

#include <optional>
#include <string>

#include "core/check_table.hpp"

namespace korvo {

// STATEFILE.actions; empty when the state file's path is empty (nothing is kept).
std::string actionFilePath(const std::string& stateFilePath);

// Saves the account of every check with an action, as the state file is saved (by rename, with
// fsync) and mode 0600. Error text or nullopt; never logs.
std::optional<std::string> writeActionFile(const CheckTable& table, const std::string& stateFilePath);

// Start-up step, after the state: the saved account back into the checks of the same name that
// have an action. Without such a check nothing is read or logged; a missing file is a fresh
// start; a file that cannot be read is logged and every count starts from zero.
void loadActionFile(CheckTable& table, const std::string& stateFilePath);

}  // namespace korvo
