// Delivery through the outbox. The outbox is saved after every change, so that a crash loses
// no notification; a crash between a delivery and the save that follows it repeats that one
// delivery, never skips it.
#include "exec/outbox_delivery.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/silences.hpp"
#include "state/outbox_file.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// A failed write is only logged; callers carry on with the outbox in memory, and the next change
// saves it again.
void save(Daemon& daemon) {
  logErr("Unable to write the outbox", writeOutboxFile(daemon.outbox, daemon.settings->stateFilePath));
}

// The division drops the milliseconds: 5999 becomes second 5.
std::string changedAt(const OutboxEntry& e) { return rfc3339(e.changedAtMs / 1000); }

// Clears the pass's mark, set when the pass was started, however it ends.
struct BusyPass {
  explicit BusyPass(Outbox& o) : outbox(o) {}
  ~BusyPass() { outbox.busy = false; }
  // A copy would clear the mark at its own end, while the pass still runs.
  BusyPass(const BusyPass&) = delete;
  BusyPass& operator=(const BusyPass&) = delete;
  Outbox& outbox;
};

// Runs the notifiers one after another. It is given sequence numbers instead of pointers to
// entries, because the outbox can change at every co_await; each number is looked up again when
// its turn comes.
net::awaitable<void> deliverDue(Daemon& daemon, CommandContext commands, std::vector<std::uint64_t> seqs) {
  BusyPass pass(daemon.outbox);
  std::deque<std::uint64_t> work(seqs.begin(), seqs.end());
  while (!work.empty()) {
    const std::uint64_t seq = work.front();
    work.pop_front();
    const OutboxEntry* kept = daemon.outbox.find(seq);
    // The entry may have gone since the list was made, for example dropped from a full outbox
    // while another notifier ran.
    if (!kept) continue;
    const OutboxEntry entry = *kept;  // a copy: the outbox may change while the notifier runs
    // Holding the pointer keeps these settings alive across the co_await, even if the daemon
    // switches to new ones meanwhile.
    const std::shared_ptr<const Settings> settings = daemon.settings;
    // The additions go into a copy, so the kept entry does not gather another LATE=1 with every
    // try.
    std::vector<std::string> env = entry.env;
    env.emplace_back("LATE=1");
    env.emplace_back("CHANGED_AT=" + changedAt(entry));
    const commandResult r = co_await runCommand(commands, settings->notifiersDir + "/" + entry.item, std::move(env),
                                                false, settings->execTimeoutSec);
    ++daemon.stats.notifierRuns;
    if (r.outcome == Outcome::exited && r.exitCode == 0) {
      noteDelivery(daemon, entry, DeliveryEvent::Delivered, settings->notifiersDir);
      daemon.outbox.delivered(seq);
      // A change that waited behind this one can go out in the same pass. It joins at the back,
      // after the entries already due: with 4 and 9 due, delivering 4 and freeing 6 leaves 9, then
      // 6.
      if (const std::optional<std::uint64_t> next = daemon.outbox.nextDue(entry, wallMs())) work.push_back(*next);
    } else {
      ++daemon.stats.notifierFailures;
      noteDelivery(daemon, entry, DeliveryEvent::Failed, settings->notifiersDir);
      // Not put back into `work`, so a failing notifier is tried once per pass. The clock is read
      // anew, since the run itself may have taken as long as its time limit.
      daemon.outbox.failedAgain(seq, wallMs());
    }
    save(daemon);
  }
}

// What became of a kept notification, in its check's history: held back while it waits
// (`retrying`), given up, or delivered late.
void recordInHistory(Daemon& daemon, const OutboxEntry& e, DeliveryEvent event) {
  if (!daemon.history.enabled() || event == DeliveryEvent::Failed) return;
  const CheckTable& table = daemon.configArray;
  // An entry carries no id, so its check is searched for by file and name; a check no longer in
  // the table gets no event.
  for (std::size_t i = 0; i < table.size() && i < table.policies().size(); ++i) {
    if (table.policies()[i].file != e.file || table.read(i).Name != e.check) continue;
    // The status at this moment, not the one the entry was kept with: a problem delivered after
    // the check recovered is recorded with 0.
    const std::int32_t status = table.read(i).CurrentStatus;
    const std::int64_t now = wallSeconds();
    switch (event) {
      case DeliveryEvent::Retrying:
        recordEvent(daemon, table.idAt(i), suppressedEvent(now, "retrying", status));
        break;
      // The history does not tell these two apart; only the log line does.
      case DeliveryEvent::GivenUp:
      case DeliveryEvent::Dropped:
        recordEvent(daemon, table.idAt(i), suppressedEvent(now, "given_up", status));
        break;
      case DeliveryEvent::Delivered:
        recordEvent(daemon, table.idAt(i), notifiedEvent(now, e.item, status));
        break;
      case DeliveryEvent::Failed:
        break;
    }
    return;
  }
}

}  // namespace

// The system clock, because the value also becomes the calendar time in CHANGED_AT. It can jump
// when the clock is set, so it does not suit measuring short spans.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only reports: putting the entry into the outbox or taking it out is left to the caller.
void noteDelivery(Daemon& daemon, const OutboxEntry& e, DeliveryEvent event, const std::string& notifiersDir) {
  const std::string alert = notifiersDir + "/" + e.item;
  recordInHistory(daemon, e, event);
  switch (event) {
    case DeliveryEvent::Retrying:
      logLine("Notification for check " + e.check + " not sent: retrying, kept in the outbox for " + alert);
      break;
    case DeliveryEvent::Delivered:
      logLine("Notification for check " + e.check + " delivered late (changed at " + changedAt(e) + ") by " + alert);
      break;
    case DeliveryEvent::Failed:
      break;  // logged once, when it was kept
    case DeliveryEvent::GivenUp:
      logLine("Notification for check " + e.check + " not sent: given_up after " + std::to_string(e.failures) +
              " failed runs (changed at " + changedAt(e) + ") of " + alert);
      break;
    case DeliveryEvent::Dropped:
      logLine("Notification for check " + e.check + " dropped from the full outbox (maxOutbox " +
              std::to_string(daemon.outbox.limits().maxEntries) + ", changed at " + changedAt(e) + ") for " + alert);
      break;
  }
}

void keepForLater(Daemon& daemon, OutboxEntry entry, bool tried, const std::string& notifiersDir) {
  // Has to come before keep, which takes the entry over by move.
  noteDelivery(daemon, entry, DeliveryEvent::Retrying, notifiersDir);
  // Making room may push out older entries, which come back here to be reported. The single save
  // afterwards covers both the new entry and the dropped ones.
  for (const OutboxEntry& dropped : daemon.outbox.keep(std::move(entry), wallMs(), tried)) {
    noteDelivery(daemon, dropped, DeliveryEvent::Dropped, notifiersDir);
  }
  save(daemon);
}

void startDueDeliveries(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands, std::int64_t nowMs) {
  Outbox& outbox = daemon.outbox;
  if (!outbox.enabled() || outbox.busy || outbox.size() == 0) return;
  // Expired entries go first, so that none of them is tried once more in the pass started below.
  std::vector<OutboxEntry> expired = outbox.takeExpired(nowMs);
  for (const OutboxEntry& e : expired) noteDelivery(daemon, e, DeliveryEvent::GivenUp, daemon.settings->notifiersDir);
  if (!expired.empty()) save(daemon);
  std::vector<std::uint64_t> due = outbox.due(nowMs);
  if (due.empty()) return;
  // Set here and not inside the coroutine, so that a further scheduler step cannot start a second
  // pass before the first one begins. BusyPass only clears it.
  outbox.busy = true;
  net::co_spawn(ex, deliverDue(daemon, commands, std::move(due)),
                [](std::exception_ptr e) { logException("Outbox delivery ended: ", e); });
}

}  // namespace korvo
