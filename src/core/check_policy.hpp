// Per-check settings that decide when a run's status counts as a change and
// when the notifiers are reminded, kept beside the check table and never in a
// record's JSON form, the state file or a status reply. Pure: no clock, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/check_action.hpp"
#include "core/flapping.hpp"
#include "util/heap_slot.hpp"

namespace korvo {

struct config;

// A label the check file gives every per-check series of the check: name, value.
using CheckLabel = std::pair<std::string, std::string>;

// The keys only some check files use, with what they lead to, held in a HeapSlot: a check
// without any of them pays one pointer for them all. `labels` down to `flap` come from the
// check file and stay fixed; `parents` and `isParent` are worked out from the whole table
// (core/dependencies.hpp) after a load or a reload; `flapState` is left behind by the runs.
struct PolicyExtras {
  std::vector<CheckLabel> labels;   // in the check file's order
  std::int64_t ttlNs = 0;           // a check without a plugin: results come from outside; 0: runs its plugin
  std::int32_t ttlStatus = 2;       // the status when no result came within ttlNs
  std::string token;                // the secret that may submit results to this check only; empty: none
  std::vector<std::string> dependsOn;  // the names of the checks this one depends on, as written
  FlapRule flap;                    // off unless the check file sets flapChanges

  std::vector<std::uint64_t> parents;  // the identities of the checks this one depends on
  bool isParent = false;               // another check depends on this one
  FlapState flapState;

  bool sameKeys(const PolicyExtras& o) const {
    return labels == o.labels && ttlNs == o.ttlNs && ttlStatus == o.ttlStatus && token == o.token &&
           dependsOn == o.dependsOn && flap.changes == o.flap.changes && flap.windowNs == o.flap.windowNs;
  }
};

// The defaults are the plain behaviour: the daemon's time limit, every status
// that differs is a change at once, no reminders, no action, no labels, no
// dependencies, no flapping rule. The fields down to `extras` come from the
// check file (`extras` also holds what they lead to); the rest is left behind
// by the runs. Read `actions` and `extras` through `->`, write them through
// `edit()`, which is what makes a check hold them: a read path never does.
struct CheckPolicy {
  std::int32_t timeoutSec = 0;      // the plugin's limit in seconds; 0: execTimeoutSec
  std::int32_t confirm = 1;         // runs in a row that must return a new status
  std::int32_t retryInterval = 0;   // passes between runs while a change waits; 0: Interval
  std::int64_t renotifyNs = 0;      // reminder period on a monotonic clock; 0: never
  std::string file;                 // the check file's name in the check directory
  ActionSlot actions;               // the action and the hook, with what their runs leave
  HeapSlot<PolicyExtras> extras;    // labels, results from outside, dependencies, flapping

  std::int32_t pending = 0;                  // the status waiting for confirmation
  std::int32_t streak = 0;                   // runs in a row that returned it; 0: none waits
  std::optional<std::int64_t> notifiedAtNs;  // when the notifiers last ran (reminders only)

  bool waiting() const { return streak > 0; }
  bool passive() const { return extras->ttlNs > 0; }

  // The keys the check file gave are the same (a reload compares them).
  bool sameKeys(const CheckPolicy& o) const {
    return timeoutSec == o.timeoutSec && confirm == o.confirm && retryInterval == o.retryInterval &&
           renotifyNs == o.renotifyNs && extras->sameKeys(*o.extras) && actions->sameKeys(*o.actions);
  }
  // Takes over what the runs left behind in `was` (a reload keeps it for the same check).
  void takeRunState(const CheckPolicy& was) {
    pending = was.pending;
    streak = was.streak;
    notifiedAtNs = was.notifiedAtNs;
    if (extras->flap.on()) extras.edit().flapState = was.extras->flapState;
    if (actions->any()) actions.edit().takeRunState(*was.actions);
  }
};

// The entry of record i, added with defaults when the list is shorter.
CheckPolicy& policyAt(std::vector<CheckPolicy>& policies, std::size_t i);

// The scheduler pass of check_table, where a check whose change waits for
// confirmation counts towards its policy's retryInterval, when it has one,
// instead of Interval. A record without an entry has the default policy.
std::vector<std::size_t> schedulerPass(std::vector<config>& table, const std::vector<CheckPolicy>& policies);

// What one finished run leads to.
struct RunVerdict {
  bool change = false;    // write the state file, log the change, run the notifiers
  bool reminder = false;  // run the notifiers again, as a reminder
};

// The decision at the end of a run. `confirmed` is the record's Status,
// `latest` its CurrentStatus after the run, `nowNs` the time on a monotonic
// clock (read only when renotifyNs is set). A status other than `confirmed`
// is a change once `confirm` runs in a row returned that same status; a run
// that returns `confirmed` starts the count again. While `confirmed` is not 0,
// a run at least renotifyNs after the notifiers last ran is a reminder; the
// clock starts at a change, or at the first run that sees the status.
RunVerdict judgeRun(CheckPolicy& p, std::int32_t confirmed, std::int32_t latest, std::int64_t nowNs);

}  // namespace korvo
