// Passive results into the records, then the judging every run ends with.
#include "exec/passive_run.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "exec/check_run.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// `expired`: the ttl's own results, each a change at once: no later one comes to confirm it.
void judgeEach(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands,
               std::vector<PassiveResult> results, bool expired) {
  // One set of settings for the whole batch, shared with each task so that it outlives this call.
  const std::shared_ptr<const Settings> settings = daemon.settings;
  for (PassiveResult& r : results) {
    const std::optional<std::size_t> at = daemon.configArray.indexOf(r.check);
    if (!at) continue;
    // Copied before the output is moved into the record, so the notifiers get this result's text
    // even if another result replaces it there.
    std::string message = r.output;
    takeResult(daemon, *at, r.status, std::move(r.output), *settings);
    CheckPolicy& policy = daemon.configArray.editPolicy(*at);
    // Puts the streak one short of confirm, leaving this result as the last one needed: with
    // confirm 3 the streak becomes 2. A confirm of 1 needs no such help.
    if (expired && policy.confirm > 1) {
      policy.pending = r.status;
      policy.streak = policy.confirm - 1;
    }
    // The steady clock, unlike the wall time the ttl is measured by.
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    net::co_spawn(ex,
                  judgeResult(daemon, commands, r.check, settings, {nowNs, settings->execTimeoutSec},
                              std::move(message)),
                  [](std::exception_ptr e) { logException("Passive check result ended by an exception: ", e); });
  }
}

}  // namespace

// Submitted results get no head start and have to be confirmed as usual.
void startSubmittedResults(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands) {
  judgeEach(ex, daemon, commands, daemon.passive.takeSubmitted(), false);
}

void startExpiredResults(const net::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                         std::int64_t nowMs) {
  judgeEach(ex, daemon, commands, daemon.passive.pass(daemon.configArray, nowMs), true);
}

}  // namespace korvo
