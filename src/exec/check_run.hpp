// One check run: the plugin through the command runner, the result into the
// check's record, and on a status change the state file, a log line and the
// notifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// The body of a check task for the record of daemon.configArray with identity
// `id`. Finds the record again at each step; never holds a reference to it
// across a suspension. When a reload has taken the record out of the table,
// the run ends without writing anything. The settings are shared by every run
// (none copies them); the run counts into the daemon's statistics.
boost::asio::awaitable<void> runCheck(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                      std::shared_ptr<const Settings> settings);

// When the run that gave a check's CurrentStatus and Output began (monotonic) and its time
// limit: what an action run after it is measured against.
struct ResultTimes {
  std::int64_t startedNs = 0;
  std::int32_t limit = 0;
};

// The end of every run, whoever ran it: the policy judges the record's CurrentStatus against
// its Status (confirmation, reminders), and a change writes the state file, logs its line and
// runs the action and the notifiers with `output` as their MESSAGE, as a silence allows.
boost::asio::awaitable<void> judgeResult(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                         std::shared_ptr<const Settings> settings, ResultTimes times,
                                         std::string output);

// A result that came from outside the daemon into record i, as a plugin's run would leave it:
// CurrentStatus, Output (already within maxOutputBytes), its performance data and the run's count.
void takeResult(Daemon& daemon, std::size_t i, std::int32_t status, std::string output, const Settings& settings);

// co_spawns runCheck on `ex` with the daemon's settings of this moment (a
// reload afterwards does not change them for this run), with a completion
// handler that logs an escaped exception, so a failing run never ends the
// daemon.
void startCheck(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands, std::uint64_t id);

// The quiet's end, once a pass: drops the silences and acknowledgements ended
// by `now` (seconds since the epoch), and for each check whose notifications
// were held back and that is quiet no more (no silence, no acknowledgement, no
// check it depends on failing), runs its notifiers once when its status differs
// from the one they last ran for, with AFTER_SILENCE=1 when a silence or an
// acknowledgement held one back.
void startReleasedNotifiers(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                            std::int64_t now);

// The runs of a scheduler pass: starts a check task for each check of the
// table at the positions `due`, unless a run of that check still waits for its
// start (core/overload.hpp); such a due run is skipped and counted. When the
// minute of skipped runs has run out by `nowNs` (monotonic), logs its line.
void startDueChecks(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                    const std::vector<std::size_t>& due, std::int64_t nowNs);

}  // namespace korvo
