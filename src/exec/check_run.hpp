// One check run: the plugin through the command runner, the result into the
// check's record, and on a status change the state file, a log line and the
// notifiers.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/settings.hpp"

namespace korvo {

// The body of a check task for the record of configArray with identity `id`.
// Finds the record again at each step; never holds a reference to it across a
// suspension. When a reload has taken the record out of the table, the run
// ends without writing anything. The settings are shared by every run (none
// copies them).
boost::asio::awaitable<void> runCheck(std::uint64_t id, std::shared_ptr<const Settings> settings);

// co_spawns runCheck on `ex` with a completion handler that logs an escaped
// exception, so a failing run never ends the daemon.
void startCheck(const boost::asio::any_io_executor& ex, std::uint64_t id,
                const std::shared_ptr<const Settings>& settings);

}  // namespace korvo
