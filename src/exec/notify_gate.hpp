// The notifications a check's dependencies and its flapping rule hold back, beside the
// silences and acknowledgements of the quiet store: the one place where a run's notification
// is held back for a reason of the check's own, logged once and counted with that reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/check_policy.hpp"
#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// What a run's notification comes to: held back, or sent with `extra` after the notifiers'
// own variables (FLAPPING=1 when the check starts flapping).
struct NotifyGate {
  bool held = false;
  std::vector<std::string> extra;
};

// A notification of check i not sent for `why`: the one line, the count under its reason,
// and for every reason but flapping the status the notifiers last ran for, kept for the
// moment the hold ends. Silences, acknowledgements, parents and flapping all come here.
void holdBack(Daemon& daemon, std::size_t i, const Suppression& why, std::int32_t notifiedStatus);

// Whether a silence or an acknowledgement holds check i's notification back: then it goes
// through holdBack.
bool heldByQuiet(Daemon& daemon, std::size_t i, std::int32_t notifiedStatus);

// The flapping rule first, then the checks this one depends on. `notifiedStatus` is Status
// before the run, the status the notifiers last saw unless something is held back already. A
// recovery of a problem the notifiers were told about is never held back for a parent. Does
// nothing for a check without dependsOn or flapChanges.
NotifyGate gateNotification(Daemon& daemon, std::size_t i, std::int32_t notifiedStatus, const RunVerdict& verdict,
                            std::int64_t nowNs);

// A run of check i has ended: when others depend on it and it is OK, what was held back for
// them is looked at again in the next pass.
void noteParentRun(Daemon& daemon, std::size_t i);

// Once a pass, over the flapping checks only: a check without a change for a whole window is
// flapping no more, and its notifiers run once with its current status and FLAPPING=0, unless a
// parent, a silence or an acknowledgement holds that back as it would any other notification.
void startFlapEnds(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                   std::int64_t nowNs);

}  // namespace korvo
