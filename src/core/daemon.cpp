// The daemon's owner: made once by main, before the event loop starts.
#include "core/daemon.hpp"

#include <utility>

namespace korvo {

// Sets up the daemon's state and feeds events into the check histories. recordQuietNotes turns the
// quiet store's notes into events and passes each to recordEvent, which drops it while the history
// is off.
Daemon::Daemon(Settings settings, DescriptorBudget budget, EnvironmentSnapshot environment)
    : settings(std::make_shared<const Settings>(std::move(settings))),
      budget(budget),
      environment(std::move(environment)) {}

void recordEvent(Daemon& daemon, CheckTable::Id check, const HistoryEvent& event) {
  if (!daemon.history.enabled()) return;
  daemon.history.add(check, event);
}

void recordQuietNotes(Daemon& daemon, std::int64_t now) {
  if (!daemon.history.enabled()) return;
  const CheckTable& table = daemon.configArray;
  for (QuietNote& note : daemon.quiet.takeNotes()) {
    const char* what = note.made ? "made" : "ended";
    if (note.silence) {
      // One silence can cover many checks, and each of them gets its own event.
      for (std::size_t i = 0; i < table.size() && i < table.policies().size(); ++i) {
        if (!note.silence->covers(table.read(i).Name, table.policies()[i].file)) continue;
        recordEvent(daemon, table.idAt(i), silenceEvent(now, what, *note.silence));
      }
    } else if (table.indexOf(note.check)) {
      // Reached only while the check is in the table, so a departed identity, which never returns,
      // gains no new history.
      recordEvent(daemon, note.check, ackEvent(now, what, note.ack));
    }
  }
}

}  // namespace korvo
