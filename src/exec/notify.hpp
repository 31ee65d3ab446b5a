// Notification dispatch: the check's notifiers, one after another, each told
// about the status change through its environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// Runs every entry of the Notify list of the record of daemon.configArray with
// identity `id`, in order, without capture, each under its own limit of
// execTimeoutSec; failures are logged and counted in daemon.stats, never
// retried. A reminder adds REMINDER=1 after the five variables, the run that
// follows the end of a silence or an acknowledgement AFTER_SILENCE=1; `extra`
// entries (an action's and a hook's, exec/action_run.hpp) follow them. Stops
// when a reload takes the record out of the table.
boost::asio::awaitable<void> runNotifiers(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                          std::int32_t execTimeoutSec, std::string notifiersDir,
                                          std::string message, bool reminder = false, bool afterSilence = false,
                                          std::vector<std::string> extra = {});

}  // namespace korvo
