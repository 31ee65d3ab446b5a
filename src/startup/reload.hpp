// Reading the configuration again while the daemon runs (on SIGHUP): the
// daemon configuration file and the check directory, as at start-up, into a
// new check table that keeps what the running one knows about each check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/access.hpp"
#include "core/daemon.hpp"

namespace korvo {

// Puts the status service's access rules in place (the ReplaceAccess that
// startStatusService returns); empty when the service never started.
using AccessReplacer = std::function<void(std::shared_ptr<ServiceAccess>)>;

// The `[main]` keys that say who may reach the status service, for loadAccess.
AccessSettings accessSettings(const Settings& s);

// Loads `configPath` and the check directory it names, and on success replaces
// daemon.configArray (CheckTable::replace) and daemon.settings by a copy in
// which the settings that may change while the daemon runs (configs, plugins,
// notifiers, execTimeoutSec, maxOutputBytes) take their new values. With a
// running service (`replaceAccess`), its access rules (allow, usersFile,
// controlUsers and the TLS files) are loaded again from the files as they are
// now and put in place too. Settings that need a restart (address, port,
// jsonStatusPath, stateFile, maxConnections, and the access keys when the
// service never started) keep their running values; a changed one is logged.
// Logs the per-file lines of start-up and one line with what changed. A
// configuration file that cannot be loaded, a directory that cannot be listed,
// or access rules that cannot be loaded change nothing and are logged.
// Returns whether the reload took place.
bool reloadConfiguration(const std::string& configPath, Daemon& daemon,
                         const std::optional<std::string>& envHostname,
                         const AccessReplacer& replaceAccess = {});

}  // namespace korvo
