// The action and the hook of a check. Like the check run, every step finds the record again
// by its identity after a suspension; the account is saved before the action starts, so an
// action that ends the daemon or reboots the board is counted all the same.
#include "exec/action_run.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/silences.hpp"
#include "exec/notify.hpp"
#include "state/action_file.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// At most `bytes` of a command's output, up to its first NUL: a NUL cannot go into the
// environment, and would keep every notifier from starting.
std::string forEnvironment(const std::string& output, std::size_t bytes) {
  return output.substr(0, std::min(bytes, output.find('\0')));
}

// What the command's own variables are: the notifiers' first three.
std::vector<std::string> commandEnvironment(const config& c) {
  return {"NAME=" + c.Name, "STATUS=" + std::to_string(c.CurrentStatus), "HOSTNAME=" + c.Hostname};
}

// "exit status 1", with the time limit when it cut the command.
std::string failureText(const commandResult& r, std::int32_t limitSec) {
  std::string text = r.errorText;
  if (r.timedOut) text += " (cut at its time limit of " + std::to_string(limitSec) + "s)";
  return text;
}

std::string windowText(std::int64_t ms) {
  if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void saveAccount(const Daemon& daemon, const Settings& settings) {
  logErr("Unable to write the account of actions", writeActionFile(daemon.configArray, settings.stateFilePath));
}

}  // namespace

net::awaitable<ActionStep> runActionStep(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                         const Settings& settings, std::int64_t runStartNs, std::int32_t limitSec) {
  CheckTable& table = daemon.configArray;
  std::optional<std::size_t> at = table.indexOf(id);
  if (!at || table.policies()[*at].actions->action.empty()) co_return ActionStep::none;
  ActionPolicy& decided = table.editPolicy(*at).actions.edit();
  const config& record = table.read(*at);
  if (const Silence* s = daemon.quiet.actionSilenceFor(record.Name, table.policies()[*at].file, unixMs() / 1000)) {
    // A silence that holds back actions leaves the window's count alone: the action that would
    // have run is logged, and the failing runs count towards the next one from 0 again.
    ActionPolicy trial = decided;
    const ActionStep would = decideAction(trial, record.CurrentStatus, runStartNs, unixMs());
    if (would == ActionStep::none) {
      decided = std::move(trial);
    } else if (would == ActionStep::run) {
      decided.streak = 0;
      logLine("Action for check " + record.Name + " not run: silenced until " + rfc3339(s->until) + " by " + s->by +
              ": " + s->reason);
      recordEvent(daemon, id, actionEvent(unixMs() / 1000, "silenced", std::nullopt));
    }
    co_return ActionStep::none;
  }
  const ActionStep step = decideAction(decided, record.CurrentStatus, runStartNs, unixMs());
  if (step == ActionStep::none) co_return step;
  const std::string name = table.read(*at).Name;
  if (step == ActionStep::giveUp) {
    ++table.editStats(*at).actionCounts.edit().givenUp;
    logLine("Action for check " + name + " not run: " + std::to_string(decided.limit) + " actions within " +
            windowText(decided.windowMs) + " already");
    recordEvent(daemon, id, actionEvent(unixMs() / 1000, "given_up", std::nullopt));
    saveAccount(daemon, settings);
    co_return step;
  }

  // The action, counted and saved before it starts.
  const std::string command = decided.action;
  decided.acting = true;
  saveAccount(daemon, settings);
  logLine("Running action for check " + name + ": " + command);
  commandResult r = co_await runCommand(commands, command, commandEnvironment(table.read(*at)), true, limitSec,
                                        settings.maxOutputBytes);

  // The outcome, whether or not the record is still in the table.
  const bool succeeded = r.outcome == Outcome::exited && r.exitCode == 0;
  logLine(succeeded ? "Action for check " + name + " succeeded"
                    : "Action for check " + name + " failed: " + failureText(r, limitSec));
  at = table.indexOf(id);
  if (!at) co_return step;
  recordEvent(daemon, id,
              actionEvent(unixMs() / 1000, succeeded ? "succeeded" : "failed",
                          r.outcome == Outcome::exited ? std::optional<std::int32_t>(r.exitCode) : std::nullopt));
  const std::size_t i = *at;
  ActionPolicy& a = table.editPolicy(i).actions.edit();
  a.acting = false;
  a.settledNs = monotonicNs();
  a.latest = ActionRecord{command, r.outcome == Outcome::exited ? r.exitCode : -1, succeeded,
                          forEnvironment(r.outputBuffer, kActionOutputBytes), unixMs()};
  a.reportPending = true;
  ActionCounts& counts = table.editStats(i).actionCounts.edit();
  ++counts.runs;
  if (!succeeded) ++counts.failures;

  // The run that judges the action comes after the grace: the scheduler finds the check due once
  // its Counter has counted the rest of its interval. A grace longer than the interval leaves the
  // runs before its end out of the decision instead.
  const CheckPolicy& policy = table.policies()[i];
  const std::int32_t interval =
      policy.retryInterval > 0 && policy.waiting() ? policy.retryInterval : table.read(i).Interval;
  const std::int32_t grace = a.graceSec > 0 ? a.graceSec : interval;
  a.settledNs += std::int64_t{std::max(0, grace - interval)} * 1'000'000'000;
  table.edit(i).Counter = interval - std::min(grace, interval);
  co_return step;
}

net::awaitable<std::optional<std::string>> runHook(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                                   const Settings& settings, std::int32_t limitSec) {
  CheckTable& table = daemon.configArray;
  std::optional<std::size_t> at = table.indexOf(id);
  if (!at || table.policies()[*at].actions->hook.empty() || table.policies()[*at].actions->hooking) {
    co_return std::nullopt;
  }
  const std::string name = table.read(*at).Name;
  const std::string command = table.policies()[*at].actions->hook;
  table.editPolicy(*at).actions.edit().hooking = true;
  logLine("Running hook for check " + name + ": " + command);
  commandResult r = co_await runCommand(commands, command, commandEnvironment(table.read(*at)), true, limitSec,
                                        std::min(settings.maxOutputBytes, kHookOutputBytes));
  const bool succeeded = r.outcome == Outcome::exited && r.exitCode == 0;
  logLine(succeeded ? "Hook for check " + name + " succeeded"
                    : "Hook for check " + name + " failed: " + failureText(r, limitSec));
  at = table.indexOf(id);
  if (!at) co_return std::nullopt;
  table.editPolicy(*at).actions.edit().hooking = false;
  co_return forEnvironment(r.outputBuffer, kHookOutputBytes);
}

net::awaitable<void> actThenNotify(Daemon& daemon, CommandContext commands, std::uint64_t id,
                                   const Settings& settings, JudgedRun run, std::string message) {
  // Fix it before paging: the action runs before the notifiers are told.
  const ActionStep step = co_await runActionStep(daemon, commands, id, settings, run.startedNs, run.limitSec);
  const bool gaveUp = step == ActionStep::giveUp;
  if ((run.change && !run.held) || gaveUp) {
    std::optional<std::string> hookOutput;
    if (run.change) hookOutput = co_await runHook(daemon, commands, id, settings, run.limitSec);
    const std::optional<std::size_t> at = daemon.configArray.indexOf(id);
    if (!at) co_return;
    std::vector<std::string> extra = run.change && !run.held ? std::move(run.extra) : std::vector<std::string>{};
    for (std::string& v : actionVariables(daemon.configArray.editPolicy(*at).actions.edit(), step, run.change, hookOutput)) {
      extra.push_back(std::move(v));
    }
    co_await runNotifiers(daemon, commands, id, settings.execTimeoutSec, settings.notifiersDir, std::move(message),
                          false, false, std::move(extra));
  } else if (run.reminder && !run.held) {
    co_await runNotifiers(daemon, commands, id, settings.execTimeoutSec, settings.notifiersDir, std::move(message),
                          true);
  }
}

std::vector<std::string> actionVariables(ActionPolicy& p, ActionStep step, bool change,
                                         const std::optional<std::string>& hookOutput) {
  std::vector<std::string> env;
  const bool tell = p.latest && (step != ActionStep::none || (change && p.reportPending));
  if (tell) {
    env.push_back("ACTION=" + p.latest->command);
    env.push_back("ACTION_STATUS=" + std::to_string(p.latest->status));
    env.push_back("ACTION_OUTPUT=" + p.latest->output);
  }
  // The change after an action takes its report; the action's own run leaves it for that change.
  if (change && step != ActionStep::run) p.reportPending = false;
  if (step == ActionStep::giveUp) env.emplace_back("ACTION_GIVEN_UP=1");
  if (hookOutput) env.push_back("HOOK_OUTPUT=" + *hookOutput);
  return env;
}

}  // namespace korvo
