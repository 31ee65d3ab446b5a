// A check's guarded action and diagnostic hook: the keys of its check file,
// what its runs leave behind (the count of failing runs, the actions taken in
// the window, the latest action), and the decision, from a run's status,
// whether the action runs now, waits, or has used up its window. Pure: no
// clock, no I/O; the times are passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/heap_slot.hpp"

namespace korvo {

// What the latest action did, as its notifiers and the page are told.
struct ActionRecord {
  std::string command;
  std::int32_t status = 0;  // the exit code; -1 for a signal or a start that failed
  bool succeeded = false;   // exited with code 0
  std::string output;       // the first kActionOutputBytes of its standard output
  std::int64_t atMs = 0;    // Unix time in milliseconds it ended
};

inline constexpr std::size_t kActionOutputBytes = 4096;
inline constexpr std::size_t kHookOutputBytes = 16384;
inline constexpr std::int64_t kDefaultActionWindowMs = 3600 * 1000;

// Absent keys leave `action` and `hook` empty: nothing runs, and nothing
// below changes.
struct ActionPolicy {
  std::string action;                            // a shell command line; empty: none
  std::int32_t actionOn = 2;                     // the lowest status that counts as failing
  std::int32_t actionAfter = 1;                  // failing runs in a row before an action
  std::int32_t graceSec = 0;                     // seconds to the run that judges it; 0: the interval
  std::int32_t limit = 0;                        // actions per window; 0: no limit
  std::int64_t windowMs = kDefaultActionWindowMs;
  std::string hook;                              // a shell command line; empty: none

  // Left behind by the runs.
  std::int32_t streak = 0;             // failing runs in a row since the last action
  bool acting = false;                 // the action runs now
  bool hooking = false;                // the hook runs now
  std::int64_t settledNs = 0;          // monotonic end of the latest action: runs started before it do not count
  std::vector<std::int64_t> takenMs;   // Unix times (ms) of the actions still in the window, oldest first
  bool givenUp = false;                // the window is used up and the notifiers were told
  std::optional<ActionRecord> latest;  // the latest action that ran
  bool reportPending = false;          // the next change's notifiers are told about `latest`

  bool any() const { return !action.empty() || !hook.empty(); }
  bool sameKeys(const ActionPolicy& o) const {
    return action == o.action && actionOn == o.actionOn && actionAfter == o.actionAfter &&
           graceSec == o.graceSec && limit == o.limit && windowMs == o.windowMs && hook == o.hook;
  }
  void takeRunState(const ActionPolicy& was) {
    streak = was.streak;
    acting = was.acting;
    hooking = was.hooking;
    settledNs = was.settledNs;
    takenMs = was.takenMs;
    givenUp = was.givenUp;
    latest = was.latest;
    reportPending = was.reportPending;
  }
};

// A check's ActionPolicy, held only by the checks whose file has an action or hook key: a
// board with a thousand checks without the keys should not carry a thousand empty policies.
using ActionSlot = HeapSlot<ActionPolicy>;

enum class ActionStep {
  none,    // nothing to do on this run
  run,     // run the action now (it is already counted in the window)
  giveUp,  // the window is used up: say so once and tell the notifiers
};

// Whether `status` counts as failing. A plugin ended by a signal (-1, its time
// limit) is failing too: a service that hangs is the one most worth acting on.
bool failingStatus(const ActionPolicy& p, std::int32_t status);

// Drops the actions that have left the window by `nowMs`. A time later than
// `nowMs` (the clock was set back, as on a board without a clock that boots
// with an old date) is taken as `nowMs`, so no clock change ever frees a slot
// early.
void pruneWindow(ActionPolicy& p, std::int64_t nowMs);

// Actions the window still allows at `nowMs`; -1 without a limit.
std::int32_t actionsLeft(ActionPolicy p, std::int64_t nowMs);

// The decision at the end of a run whose plugin started at `runStartNs`
// (monotonic) and returned `status`, at `nowMs` (Unix time). A run that
// started before the latest action ended, or while it runs, does not count:
// the run after the action's grace decides whether it worked. Failing runs
// are counted from the last action; at `actionAfter` of them the action runs
// when the window has room, and otherwise the window is given up once, until
// it has room again or the check recovers.
ActionStep decideAction(ActionPolicy& p, std::int32_t status, std::int64_t runStartNs, std::int64_t nowMs);

// One check's entry in the saved account of actions.
struct ActionAccount {
  std::string name;
  bool givenUp = false;
  std::vector<std::int64_t> takenMs;
};

// The saved account: one line per check, "NAME GIVENUP MS...", the name with
// every byte outside '!'..'~' and '%' written as %XX.
std::string encodeActionAccounts(const std::vector<ActionAccount>& accounts);
// Lines that cannot be read are left out.
std::vector<ActionAccount> decodeActionAccounts(std::string_view text);

}  // namespace korvo
