// Dependencies and flapping at the moment a run would notify.
#include "exec/notify_gate.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/dependencies.hpp"
#include "core/flapping.hpp"
#include "exec/notify.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

// The record itself stays as it is: this logs, tells the quiet store and, with history on, adds an
// event. The store gets notifiedStatus, the event the record's current status: for a change from 0
// to 2 that is 0 for the store and 2 for the event.
void holdBack(Daemon& daemon, std::size_t i, const Suppression& why, std::int32_t notifiedStatus) {
  const CheckTable& table = daemon.configArray;
  logLine(suppressedLine(table.read(i).Name, why));
  daemon.quiet.noteSuppressed(table.idAt(i), why.kind, notifiedStatus);
  if (daemon.history.enabled()) {
    // Indexed by the numeric value of why.kind, so the order here must follow Suppression::Kind; a
    // kind added there needs its text here, or the index runs past the array.
    static constexpr const char* kReasons[] = {"silenced", "acknowledged", "parent", "flapping"};
    recordEvent(daemon, table.idAt(i),
                suppressedEvent(wallSeconds(), kReasons[static_cast<int>(why.kind)], table.read(i).CurrentStatus));
  }
}

bool heldByQuiet(Daemon& daemon, std::size_t i, std::int32_t notifiedStatus) {
  QuietStore& quiet = daemon.quiet;
  if (quiet.silences().empty() && quiet.acknowledgements().empty()) return false;
  const CheckTable& table = daemon.configArray;
  const std::optional<Suppression> s =
      quiet.suppression(table.idAt(i), table.read(i).Name, table.policies()[i].file, wallSeconds());
  if (!s) return false;
  holdBack(daemon, i, *s, notifiedStatus);
  return true;
}

namespace {

// Whether a check that check i depends on holds its notification back: a problem's opening waits
// for the parent, a recovery of a problem the notifiers were told of never does.
bool heldByParent(Daemon& daemon, std::size_t i, std::int32_t notifiedStatus) {
  const CheckTable& table = daemon.configArray;
  if (table.policies()[i].extras->parents.empty()) return false;
  std::optional<std::string> parent = parentHolding(table, i);
  if (!parent) return false;
  // What the notifiers last heard decides, not merely the status before this run. If a change from
  // 0 to 2 was held back, the store has 0, so a recovery to 0 is held back too while the parent
  // still holds; notifiedStatus alone would be 2 and would announce the end of a problem nobody
  // was told of.
  const std::int32_t seen = daemon.quiet.heldBackStatus(table.idAt(i)).value_or(notifiedStatus);
  if (table.read(i).CurrentStatus == 0 && seen != 0) return false;
  holdBack(daemon, i, Suppression{Suppression::Kind::Parent, nullptr, nullptr, std::move(*parent)}, notifiedStatus);
  return true;
}

}  // namespace

NotifyGate gateNotification(Daemon& daemon, std::size_t i, std::int32_t notifiedStatus, const RunVerdict& verdict,
                            std::int64_t nowNs) {
  NotifyGate gate;
  CheckTable& table = daemon.configArray;
  if (!(verdict.change || verdict.reminder)) return gate;
  const CheckPolicy& policy = table.policies()[i];
  if (policy.extras->flap.on()) {
    PolicyExtras& p = table.editPolicy(i).extras.edit();
    // Only a change is counted towards flapping. A reminder goes by the present state: held back
    // while the check flaps, passed on otherwise.
    const FlapStep step = verdict.change ? noteChange(p.flapState, p.flap, nowNs)
                                         : (p.flapState.flapping ? FlapStep::Hold : FlapStep::Notify);
    if (step == FlapStep::Hold) {
      // Returns before the parents are looked at, so one notification is held back under one
      // reason.
      holdBack(daemon, i, Suppression{Suppression::Kind::Flapping, nullptr, nullptr, {}}, notifiedStatus);
      gate.held = true;
      return gate;
    }
    if (step == FlapStep::Start) {
      gate.extra.emplace_back("FLAPPING=1");
      // Kept for startFlapEnds, which uses it as the last told status when the flapping is over.
      p.flapState.toldStatus = table.read(i).CurrentStatus;
      const CheckTable::Id id = table.idAt(i);
      // The id may still be listed from an earlier start; a second entry would have the check
      // looked at twice in a pass.
      if (std::find(daemon.flapping.begin(), daemon.flapping.end(), id) == daemon.flapping.end()) {
        daemon.flapping.push_back(id);
      }
    }
  }
  gate.held = heldByParent(daemon, i, notifiedStatus);
  return gate;
}

void noteParentRun(Daemon& daemon, std::size_t i) {
  const CheckTable& table = daemon.configArray;
  if (i < table.policies().size() && table.policies()[i].extras->isParent && table.read(i).CurrentStatus == 0) {
    daemon.quiet.recheck();
  }
}

void startFlapEnds(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands, std::int64_t nowNs) {
  if (daemon.flapping.empty()) return;
  CheckTable& table = daemon.configArray;
  std::vector<CheckTable::Id> ended;
  // Returning true takes the id off the list. Ids are kept rather than indexes, since a reload can
  // change which index a check has.
  std::erase_if(daemon.flapping, [&](CheckTable::Id id) {
    const std::optional<std::size_t> at = table.indexOf(id);
    // A reload may have taken the check or its rule away.
    if (!at || !table.policies()[*at].extras->flapState.flapping) return true;
    PolicyExtras& p = table.editPolicy(*at).extras.edit();
    if (!quietEnded(p.flapState, p.flap, nowNs)) return false;
    ended.push_back(id);
    return true;
  });
  const Settings& settings = *daemon.settings;
  for (const CheckTable::Id id : ended) {
    // The result needs no test: each id was found in the table just above, and nothing suspends in
    // between.
    const std::size_t at = *table.indexOf(id);
    const std::int32_t told = table.policies()[at].extras->flapState.toldStatus;
    // The first hold that applies ends the test, so holdBack runs once. The id has already left
    // daemon.flapping, so a later pass does not come back to it from here.
    if (heldByParent(daemon, at, told) || heldByQuiet(daemon, at, told)) continue;
    net::co_spawn(ex,
                  runNotifiers(daemon, commands, id, settings.execTimeoutSec, settings.notifiersDir,
                               table.read(at).Output, false, false, {"FLAPPING=0"}),
                  [](std::exception_ptr e) { logException("Notifiers after flapping ended: ", e); });
  }
}

}  // namespace korvo
