// Results of passive checks, judged as a plugin's run is: those submitted through the API and
// those the ttl gives when no result came in time.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// Takes each result waiting in the daemon's passive store into its check's record and judges
// it in a task of its own (state file, notifiers, as for a run). A check gone meanwhile is
// skipped.
void startSubmittedResults(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands);

// Once a pass: the ttl's result for each passive check whose time ran out by `nowMs` (wall
// clock), judged as a submitted one.
void startExpiredResults(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                         std::int64_t nowMs);

}  // namespace korvo
