// Reading the configuration again while the daemon runs (on SIGHUP): the
// daemon configuration file and the check directory, as at start-up, into a
// new check table that keeps what the running one knows about each check.
#pragma once

#include <optional>
#include <string>

#include "core/daemon.hpp"

namespace korvo {

// Loads `configPath` and the check directory it names, and on success replaces
// daemon.configArray (CheckTable::replace) and daemon.settings by a copy in
// which the settings that may change while the daemon runs (configs, plugins,
// notifiers, execTimeoutSec, maxOutputBytes) take their new values. Settings
// that need a restart (address, port, jsonStatusPath, stateFile,
// maxConnections) keep their running values; a changed one is logged. Logs the
// per-file lines of start-up and one line with what changed. A configuration
// file that cannot be loaded, or a directory that cannot be listed, changes
// nothing and is logged. Returns whether the reload took place.
bool reloadConfiguration(const std::string& configPath, Daemon& daemon,
                         const std::optional<std::string>& envHostname);

}  // namespace korvo
