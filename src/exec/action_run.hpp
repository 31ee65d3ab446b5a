// A check's guarded action and its diagnostic hook, run from the check run: the action when
// the decision (core/check_action.hpp) says so, the hook on a status change before the
// notifiers, and the variables that tell the notifiers about both. Each runs through the
// command runner like a plugin and never twice at once for one check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/check_action.hpp"
#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// After a run of the record with identity `id` whose plugin started at `runStartNs`
// (monotonic): decides on the record's CurrentStatus and, when it is time, runs the action
// under `limitSec` and the plugin's output bound, logs it and its outcome, counts it, saves the
// account beside the state file and sets the check to run again after its grace. When the
// window is used up, logs that once instead. Returns what it did: `run`, `giveUp` or `none`
// (also when the check has no action or has left the table).
boost::asio::awaitable<ActionStep> runActionStep(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                                 const Settings& settings, std::int64_t runStartNs,
                                                 std::int32_t limitSec);

// On a status change of the record with identity `id`: its hook's output (at most
// kHookOutputBytes), logged with its outcome; nullopt when it has no hook, its hook still
// runs, or the record has left the table. A hook that fails or is cut at `limitSec` gives
// what it wrote until then.
boost::asio::awaitable<std::optional<std::string>> runHook(Daemon& daemon, CommandContext commands,
                                                           std::uint64_t id, const Settings& settings,
                                                           std::int32_t limitSec);

// What the check run hands over after its change decision.
struct JudgedRun {
  std::int64_t startedNs = 0;  // monotonic start of its plugin
  std::int32_t limitSec = 0;   // the plugin's time limit, also the action's and the hook's
  bool change = false;
  bool reminder = false;
  bool held = false;           // a silence or an acknowledgement holds back the notifiers of
                               // the change or the reminder (not those of a window given up)
  std::vector<std::string> extra;  // the change's own variables (FLAPPING=1), before the action's
};

// The rest of a run of a check with an action or a hook, after its change decision: the action
// step, then on a change the hook, then the notifiers of the change, of a window given up, or of
// a reminder, with `message` and the variables of actionVariables.
boost::asio::awaitable<void> actThenNotify(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                           const Settings& settings, JudgedRun run, std::string message);

// The variables the notifiers of a run get after their own: ACTION, ACTION_STATUS and
// ACTION_OUTPUT of the latest action when this run acted (`step`) or a change follows one
// (`change`; the change then takes them, so they go to that change only), ACTION_GIVEN_UP=1
// when this run gave up, HOOK_OUTPUT when a hook ran. Empty for a check without the keys.
std::vector<std::string> actionVariables(ActionPolicy& p, ActionStep step, bool change,
                                         const std::optional<std::string>& hookOutput);

}  // namespace korvo
