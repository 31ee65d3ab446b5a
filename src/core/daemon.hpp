// The daemon's one owner of its running state: the check table, the statistics, the running
// settings, the descriptor budget and the environment snapshot. main makes exactly one and passes
// it (or the part a task needs) by reference; nothing reaches for it any other way.
#pragma once

#include <memory>
#include <vector>

#include "core/check_history.hpp"
#include "core/check_stats.hpp"
#include "core/check_table.hpp"
#include "core/descriptor_budget.hpp"
#include "core/environment_snapshot.hpp"
#include "core/outbox.hpp"
#include "core/passive.hpp"
#include "core/settings.hpp"
#include "core/silences.hpp"

namespace korvo {

// Everything here lives on the event-loop thread, like the table itself, and lives as long as
// the loop: a task holds a reference to the owner, never a copy of a part it may change.
struct Daemon {
  Daemon(Settings settings, DescriptorBudget budget, EnvironmentSnapshot environment);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The check table: the records the JSON form and the state file describe.
  CheckTable configArray;
  // The daemon's own counters, beside the per-check statistics the table keeps.
  DaemonStats stats;
  // Silences and acknowledgements beside the table: what keeps notifiers quiet.
  QuietStore quiet;
  // Notifications whose notifier failed, waiting to be tried again (with notifyRetryFor).
  Outbox outbox;
  // The clocks of passive checks and the results submitted to them, waiting to be judged.
  PassiveStore passive;
  // The checks flapping now, so that a pass looks at them alone for the end of their flapping.
  std::vector<CheckTable::Id> flapping;
  // Each check's latest events and since when it has had its status (with the control API).
  CheckHistory history;
  // The settings every new check run gets. A reload replaces the whole object; a run keeps the
  // one it started with, so a run never sees half of an old and half of a new configuration.
  std::shared_ptr<const Settings> settings;
  // How the open-file limit is shared out: worked out once, before the first command or
  // connection, from the limit at start-up and the configured maxConnections.
  const DescriptorBudget budget;
  // The environment every command starts from. A child started without waiting reads these
  // strings until its exec, so they never change or move while the daemon runs.
  const EnvironmentSnapshot environment;
};

// The one way an event enters a check's history, so that every kind of event is kept alike.
// Nothing is kept while the history is off.
void recordEvent(Daemon& daemon, CheckTable::Id check, const HistoryEvent& event);

// The quiet store's silences and acknowledgements made and ended since the last call, into the
// history of each check they cover.
void recordQuietNotes(Daemon& daemon, std::int64_t now);

}  // namespace korvo
