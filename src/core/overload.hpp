// Overload: when checks fall due faster than the machine can start their runs.
// Owns the rule that keeps at most one run of a check waiting for its start, and
// the per-minute account of the runs it skipped. Pure: the caller gives the time
// and writes the line; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace korvo {

struct CheckStats;

// How long one account of skipped runs covers, and how long the page keeps
// saying so after the last skip.
inline constexpr std::int64_t kOverloadMinuteNs = 60'000'000'000;

// The rule, at the moment a check falls due: a check whose previous run still
// waits for its start gets no second waiting run, since it would only start
// after the first and report the same thing a moment later; the due run is
// counted as skipped instead and false is returned. Otherwise the new run is
// marked as waiting and true is returned.
//
// Waiting runs start in the order they fell due (the start gate is a FIFO
// queue), so with at most one waiting run per check a run has at most one
// run of every other check ahead of it: with N checks and a machine that
// starts C runs a second, a check runs at least once every Interval + N / C
// seconds, however far the due rate is above C. See docs/performance.md.
bool admitDueRun(CheckStats& stats);

// The waiting run has been given its start, or has ended without one.
void runLeftWaiting(CheckStats& stats);

// Runs skipped and the checks they belong to, in one minute.
struct SkippedMinute {
  std::uint64_t runs = 0;
  std::size_t checks = 0;
};

// "412 runs of 181 checks skipped in the last minute; the machine cannot run
// every check on its interval": what the page's banner says.
std::string overloadSummary(const SkippedMinute& minute);

// The log line: "Overloaded: " and the summary.
std::string overloadLine(const SkippedMinute& minute);

// The daemon's account of skipped runs. A minute opens at the first skip after
// a quiet spell; once it has run for kOverloadMinuteNs, takeLine() hands out
// its one line and the next skip opens the next minute. So the log carries at
// most one line a minute, and none while nothing is skipped. Times are on a
// monotonic clock, in nanoseconds.
class SkipAccount {
 public:
  // A run of the check with identity `checkId` was skipped at `nowNs`.
  void note(std::uint64_t checkId, std::int64_t nowNs);

  // The line of the minute that has run out by `nowNs`, once; nothing while a
  // minute is still open or none is.
  std::optional<std::string> takeLine(std::int64_t nowNs);

  // What the status page shows at `nowNs` while runs are being skipped (the
  // last one less than a minute ago): the minute whose line was written
  // within the last minute, or else the open minute so far.
  std::optional<SkippedMinute> recent(std::int64_t nowNs) const;

  std::uint64_t total() const { return total_; }  // runs skipped since the start

 private:
  struct Open {
    std::int64_t startNs = 0;
    std::uint64_t runs = 0;
    std::unordered_set<std::uint64_t> checks;
  };
  struct Closed {
    std::int64_t endNs = 0;
    SkippedMinute minute;
  };
  std::optional<Open> open_;
  std::optional<Closed> last_;
  std::optional<std::int64_t> lastSkipNs_;
  std::uint64_t total_ = 0;
};

}  // namespace korvo
