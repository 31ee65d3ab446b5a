// The one-waiting-run rule and the per-minute account of skipped runs.
#include "core/overload.hpp"

#include "core/check_stats.hpp"

namespace korvo {

// Lets at most one run of a check wait for its start and sums the refused runs into minutes.
// admitDueRun sets the check's runWaiting flag and runLeftWaiting clears it; until it is cleared,
// further due runs of that check are refused. SkipAccount is told of skips separately through
// note, and takeLine and recent read what it gathered.
bool admitDueRun(CheckStats& stats) {
  if (stats.runWaiting) {
    ++stats.runsSkipped;
    return false;
  }
  stats.runWaiting = true;
  return true;
}

void runLeftWaiting(CheckStats& stats) { stats.runWaiting = false; }

std::string overloadSummary(const SkippedMinute& minute) {
  return std::to_string(minute.runs) + " runs of " + std::to_string(minute.checks) +
         " checks skipped in the last minute; the machine cannot run every check on its interval";
}

std::string overloadLine(const SkippedMinute& minute) { return "Overloaded: " + overloadSummary(minute); }

void SkipAccount::note(std::uint64_t checkId, std::int64_t nowNs) {
  ++total_;
  lastSkipNs_ = nowNs;
  if (!open_) {
    open_ = Open();
    open_->startNs = nowNs;
  }
  // Three skips of one check and one of another give 4 runs of 2 checks, since the set holds an id
  // once.
  ++open_->runs;
  open_->checks.insert(checkId);
}

std::optional<std::string> SkipAccount::takeLine(std::int64_t nowNs) {
  // A minute closes only in this call, so skips noted after 60 s but before it still count towards
  // the old minute.
  if (!open_ || nowNs - open_->startNs < kOverloadMinuteNs) return std::nullopt;
  last_ = Closed{nowNs, SkippedMinute{open_->runs, open_->checks.size()}};
  open_.reset();
  return overloadLine(last_->minute);
}

std::optional<SkippedMinute> SkipAccount::recent(std::int64_t nowNs) const {
  if (!lastSkipNs_ || nowNs - *lastSkipNs_ >= kOverloadMinuteNs) return std::nullopt;
  // The closed minute goes first, so that one just opened with a single skip does not replace its
  // fuller figures.
  if (last_ && nowNs - last_->endNs < kOverloadMinuteNs) return last_->minute;
  if (open_) return SkippedMinute{open_->runs, open_->checks.size()};
  return std::nullopt;
}

}  // namespace korvo
