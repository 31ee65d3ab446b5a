// Notification dispatch. Name, CurrentStatus, Hostname and Description are
// read from the record afresh for each notifier, since an overlapping run of
// the same check may change them in between; the message stays this run's.
#include "exec/notify.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "exec/outbox_delivery.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// Linux refuses to start a program when one environment entry, with its
// terminating NUL, is longer than 32 pages of 4 KiB (MAX_ARG_STRLEN). A message
// kept from a plugin's output can be longer once maxOutputBytes is raised: it
// is cut to what fits, so the notifiers still run.
constexpr std::size_t kMaxMessageBytes = 32 * 4096 - sizeof("MESSAGE=");

// The five entries a notifier finds after the daemon's own environment, and
// REMINDER=1 after them on a reminder.
std::vector<std::string> notifierEnvironment(const config& c, const std::string& message, bool reminder,
                                             bool afterSilence, const std::vector<std::string>& extra) {
  std::vector<std::string> env{"NAME=" + c.Name, "STATUS=" + std::to_string(c.CurrentStatus),
                               "HOSTNAME=" + c.Hostname, "DESCRIPTION=" + c.Description,
                               "MESSAGE=" + message.substr(0, kMaxMessageBytes)};
  if (reminder) env.emplace_back("REMINDER=1");
  if (afterSilence) env.emplace_back("AFTER_SILENCE=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The notifier's run in the check's history: sent, or failed and why.
void recordNotifierRun(Daemon& daemon, std::uint64_t id, const std::string& item, const commandResult& r,
                       std::int32_t limitSec) {
  const std::optional<std::size_t> at = daemon.configArray.indexOf(id);
  if (!at) return;
  const std::int32_t status = daemon.configArray.read(*at).CurrentStatus;
  const std::int64_t now = wallSeconds();
  if (r.outcome == Outcome::exited && r.exitCode == 0) {
    recordEvent(daemon, id, notifiedEvent(now, item, status));
    return;
  }
  std::string why = r.timedOut                          ? "timed out after " + std::to_string(limitSec) + "s"
                    : r.outcome == Outcome::exited      ? "exited with " + std::to_string(r.exitCode)
                    : r.outcome == Outcome::signalled   ? "ended by a signal"
                                                        : "not started: " + r.errorText;
  recordEvent(daemon, id, failedEvent(now, item, status, why));
}

}  // namespace

net::awaitable<void> runNotifiers(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                  std::int32_t execTimeoutSec, std::string notifiersDir, std::string message,
                                  bool reminder, bool afterSilence, std::vector<std::string> extra) {
  const CheckTable& table = daemon.configArray;
  std::optional<std::size_t> at = table.indexOf(id);
  if (!at) co_return;
  // The list is read once; a copy, since the loop suspends for every entry.
  const std::vector<std::string> items = table.read(*at).Notify;
  daemon.quiet.notified(id);
  const std::int64_t changedAtMs = wallMs();
  for (const std::string& item : items) {
    at = table.indexOf(id);
    if (!at) co_return;
    const std::string alert = notifiersDir + "/" + item;
    std::vector<std::string> env = notifierEnvironment(table.read(*at), message, reminder, afterSilence, extra);
    std::optional<OutboxEntry> kept;
    if (daemon.outbox.enabled()) {
      kept = OutboxEntry{.check = table.read(*at).Name, .file = table.policies()[*at].file, .item = item,
                         .env = env, .changedAtMs = changedAtMs};
      // A later change waits behind an earlier one of the same notifier that is not delivered yet.
      if (daemon.outbox.waiting(kept->check, kept->file, item)) {
        keepForLater(daemon, std::move(*kept), false, notifiersDir);
        continue;
      }
    }
    commandResult r = co_await runCommand(commands, alert, std::move(env), false, execTimeoutSec);
    ++daemon.stats.notifierRuns;
    if (r.outcome != Outcome::exited || r.exitCode != 0) {
      ++daemon.stats.notifierFailures;
      logLine("Command is: " + alert);
      logLine("Unable to launch alert " + r.errorText);
    }
    if (r.timedOut) logLine("Timeout running " + alert);
    if (kept && (r.outcome != Outcome::exited || r.exitCode != 0)) keepForLater(daemon, std::move(*kept), true, notifiersDir);
    if (daemon.history.enabled()) recordNotifierRun(daemon, id, item, r, execTimeoutSec);
  }
}

}  // namespace korvo
