// The check task. Every step finds the record by its identity at that moment
// and writes back through the table: runs of one check may overlap, and the
// later write wins, as it should. No reference into the table outlives a
// co_await.
#include "exec/check_run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/overload.hpp"
#include "exec/action_run.hpp"
#include "exec/notify.hpp"
#include "exec/notify_gate.hpp"
#include "perfdata/perfdata.hpp"
#include "state/state_file.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// The six entries a plugin finds after the daemon's own environment.
std::vector<std::string> pluginEnvironment(const config& c, const std::string& pluginsDir) {
  return {"WARNING_THRESHOLD=" + c.WarningThreshold, "CRITICAL_THRESHOLD=" + c.CriticalThreshold,
          "FLOW_OPERATOR=" + c.FlowOperator,         "PLUGIN_NAME=" + c.Name,
          "PLUGINSDIR=" + pluginsDir,                "HOSTNAME=" + c.Hostname};
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM; }

// The run in its check's statistics. Every CurrentStatus that a run sets is
// counted here as well, so what is derived from statistics and statuses
// together (the metrics) may follow statsVersion() alone.
void countRun(CheckStats& stats, const commandResult& r) {
  if (r.outcome == Outcome::failed) {
    ++stats.failedStarts;
    return;
  }
  ++stats.runs;
  if (r.timedOut) ++stats.timeouts;
  stats.durationNs += static_cast<std::uint64_t>(std::max<std::int64_t>(r.runNs, 0));
  stats.lastRunEndMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
}

// One line for a stream cut at maxOutputBytes.
void logCut(const std::string& name, const char* stream, std::uint64_t seen, std::size_t kept) {
  if (seen <= kept) return;
  logLine("Check " + name + " wrote " + std::to_string(seen) + " bytes to " + stream + "; the first " +
          std::to_string(kept) + " are kept");
}

// The performance data of the run's output into the check's statistics, once
// per run, so that a scrape only encodes it. Going over maxPerfdata is
// logged once per check: a plugin that prints too much does so on every run.
// A check that never printed any keeps its statistics without the block.
void notePerfdata(const std::string& name, CheckStats& stats, std::string_view output, std::size_t maxItems) {
  PerfData parsed = parsePerfdata(output, maxItems);
  const bool printed = !parsed.items.empty() || parsed.skipped > 0 || parsed.dropped > 0;
  if (!printed && !stats.perfdata.holds()) return;
  CheckPerfdata& block = stats.perfdata.edit();
  block.latest = std::move(parsed);
  const PerfData& p = block.latest;
  block.skipped += p.skipped;
  block.dropped += p.dropped;
  if (printed) block.seen = true;
  if (p.dropped > 0 && !block.cutLogged) {
    block.cutLogged = true;
    logLine("Check " + name + " printed " + std::to_string(p.items.size() + p.dropped) +
            " performance data items; the first " + std::to_string(p.items.size()) + " are kept (maxPerfdata)");
  }
}

// The check's waiting run ends at its start or, when the task ends without
// one (the record left the table, an exception), with the task: a mark left
// behind would have every later run of the check skipped.
class WaitingRun {
 public:
  WaitingRun(CheckTable& table, std::uint64_t id) : table_(table), id_(id) {}
  ~WaitingRun() { leave(); }
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;

  void leave() {
    if (left_) return;
    left_ = true;
    if (const std::optional<std::size_t> at = table_.indexOf(id_)) runLeftWaiting(table_.editStats(*at));
  }

 private:
  CheckTable& table_;
  const std::uint64_t id_;
  bool left_ = false;
};

}  // namespace

net::awaitable<void> runCheck(Daemon& daemon, CommandContext commands, std::uint64_t id,
                              std::shared_ptr<const Settings> shared) {
  const Settings& settings = *shared;
  CheckTable& table = daemon.configArray;
  WaitingRun waiting(table, id);
  std::optional<std::size_t> at = table.indexOf(id);
  if (!at) co_return;
  // 1.
  logLine("Running check: " + table.read(*at).Name);

  // 2. The command line ends in a space also when Argument is empty. A check
  // may carry a time limit of its own.
  std::string line = settings.pluginsDir + "/" + table.read(*at).Plugin + " " + table.read(*at).Argument;
  std::vector<std::string> env = pluginEnvironment(table.read(*at), settings.pluginsDir);
  const std::int32_t ownLimit = table.policies()[*at].timeoutSec;
  const std::int32_t limit = ownLimit > 0 ? ownLimit : settings.execTimeoutSec;
  const std::int64_t startedNs = monotonicNs();
  // The run stops waiting when its command's turn comes, so the check's next
  // due run may wait in its place.
  commandResult r = co_await runCommand(commands, std::move(line), std::move(env), true, limit,
                                        settings.maxOutputBytes, [&waiting] { waiting.leave(); });

  // A reload may have moved the record or taken it out of the table meanwhile.
  at = table.indexOf(id);
  if (!at) co_return;
  const std::size_t i = *at;

  // 3. A run that never started leaves the status as it was; when the host
  // ran out of something to start it with, the log says so, or the check
  // would stop running unseen while its last status stands.
  if (r.outcome == Outcome::failed && isResourceShortage(r.startErrno)) {
    logLine("Unable to start check " + table.read(i).Name + ": " + r.errorText);
  }
  if (r.outcome == Outcome::exited) table.edit(i).CurrentStatus = r.exitCode;
  if (r.outcome == Outcome::signalled) table.edit(i).CurrentStatus = -1;
  countRun(table.editStats(i), r);
  noteParentRun(daemon, i);

  // 4.
  if (r.timedOut) logLine("Timeout running check " + settings.pluginsDir + "/" + table.read(i).Plugin);

  // 5. On every run, so a failed start leaves Output empty.
  table.edit(i).Output = r.outputBuffer;
  notePerfdata(table.read(i).Name, table.editStats(i), r.outputBuffer, settings.maxPerfdata);
  logCut(table.read(i).Name, "standard output", r.outputSeen, r.outputBuffer.size());
  logCut(table.read(i).Name, "standard error", r.stderrSeen, r.stderrBuffer.size());

  // 6.
  if (!r.stderrBuffer.empty()) logLine("Check " + table.read(i).Name + " errored: " + r.stderrBuffer);

  // 7-8.
  co_await judgeResult(daemon, commands, id, shared, {startedNs, limit}, std::move(r.outputBuffer));
}

net::awaitable<void> judgeResult(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                 std::shared_ptr<const Settings> shared, ResultTimes times, std::string output) {
  const Settings& settings = *shared;
  CheckTable& table = daemon.configArray;
  const std::optional<std::size_t> found = table.indexOf(id);
  if (!found) co_return;
  const std::size_t i = *found;
  const std::int64_t startedNs = times.startedNs;
  const std::int32_t limit = times.limit;
  // 7. The check's policy decides: by default every status that differs from
  // Status is a change. The state file is written before Status takes the
  // new value, so the file holds the old Status beside the new CurrentStatus.
  CheckPolicy& policy = table.editPolicy(i);
  const bool confirming = policy.confirm > 1;
  const RunVerdict verdict = judgeRun(policy, table.read(i).Status, table.read(i).CurrentStatus,
                                      policy.renotifyNs > 0 ? monotonicNs() : 0);
  const std::int32_t notifiedStatus = table.read(i).Status;
  if (verdict.change) {
    ++table.editStats(i).statusChanges;
    logErr("Unable to write data to state file", writeStateFile(table, daemon.stats, settings.stateFilePath));
    logLine("Status of check " + table.read(i).Name + " changed from " + std::to_string(table.read(i).Status) +
            " to " + std::to_string(table.read(i).CurrentStatus));
    if (daemon.history.enabled()) {
      recordEvent(daemon, id,
                  statusEvent(wallSeconds(), table.read(i).Status, table.read(i).CurrentStatus, table.read(i).Output));
      daemon.history.changedTo(id, table.read(i).CurrentStatus, wallSeconds());
    }
    // A confirmed change is taken over before the notifiers run, so that an
    // overlapping run is judged against it and not against the old Status.
    if (confirming) table.edit(i).Status = table.read(i).CurrentStatus;
    // An acknowledgement holds until the status changes.
    daemon.quiet.statusSeen(id, table.read(i).CurrentStatus);
    recordQuietNotes(daemon, wallSeconds());
  }
  // A check with an action or a hook runs them, and its notifiers, in a coroutine of its own,
  // so that the frame of every other run stays as small as before. A silence holds back the
  // notifiers of a change or a reminder there too, never those of a window given up.
  // A check's dependencies and its flapping rule come before the operator's silences.
  const NotifyGate gate = gateNotification(daemon, i, notifiedStatus, verdict, monotonicNs());
  if (policy.actions->any()) {
    const bool held = (verdict.change || verdict.reminder) && (gate.held || heldByQuiet(daemon, i, notifiedStatus));
    co_await actThenNotify(daemon, commands, id, settings,
                           {startedNs, limit, verdict.change, verdict.reminder, held, gate.extra}, std::move(output));
  } else if (verdict.change) {
    if (!gate.held && !heldByQuiet(daemon, i, notifiedStatus)) {
      co_await runNotifiers(daemon, commands, id, settings.execTimeoutSec, settings.notifiersDir,
                            std::move(output), false, false, gate.extra);
    }
  } else if (verdict.reminder && !gate.held && !heldByQuiet(daemon, i, notifiedStatus)) {
    co_await runNotifiers(daemon, commands, id, settings.execTimeoutSec, settings.notifiersDir,
                          std::move(output), true);
  }

  // 8. On every run, changed or not; a check that confirms changes keeps its
  // Status until one is confirmed.
  const std::optional<std::size_t> at = table.indexOf(id);
  if (!confirming && at) table.edit(*at).Status = table.read(*at).CurrentStatus;
  if (at) daemon.history.seen(id, table.read(*at).Status, wallSeconds());
}

void takeResult(Daemon& daemon, std::size_t i, std::int32_t status, std::string output, const Settings& settings) {
  CheckTable& table = daemon.configArray;
  table.edit(i).CurrentStatus = status;
  CheckStats& stats = table.editStats(i);
  ++stats.runs;
  stats.lastRunEndMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  notePerfdata(table.read(i).Name, table.editStats(i), output, settings.maxPerfdata);
  table.edit(i).Output = std::move(output);
}

void startCheck(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands, std::uint64_t id) {
  net::co_spawn(ex, runCheck(daemon, commands, id, daemon.settings), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logLine(std::string("Check task ended by an exception: ") + ex.what());
    } catch (...) {
      logLine("Check task ended by an unknown exception");
    }
  });
}

void startReleasedNotifiers(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                            std::int64_t now) {
  QuietStore& quiet = daemon.quiet;
  quiet.expire(now);
  for (const QuietStore::Released& held : quiet.takeReleased(daemon.configArray, now)) {
    const std::optional<std::size_t> at = daemon.configArray.indexOf(held.check);
    // A check back at what its notifiers last saw has nothing to tell.
    if (!at || daemon.configArray.read(*at).Status == held.notifiedStatus) continue;
    const Settings& settings = *daemon.settings;
    net::co_spawn(ex,
                  runNotifiers(daemon, commands, held.check, settings.execTimeoutSec, settings.notifiersDir,
                               daemon.configArray.read(*at).Output, false, held.afterSilence),
                  [](std::exception_ptr e) { logException("Notifiers after a silence ended: ", e); });
  }
}

void startDueChecks(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                    const std::vector<std::size_t>& due, std::int64_t nowNs) {
  CheckTable& table = daemon.configArray;
  for (const std::size_t i : due) {
    if (admitDueRun(table.editStats(i))) {
      startCheck(ex, daemon, commands, table.idAt(i));
    } else {
      daemon.stats.skipped.note(table.idAt(i), nowNs);
    }
  }
  if (std::optional<std::string> line = daemon.stats.skipped.takeLine(nowNs)) logLine(*line);
}

}  // namespace korvo
