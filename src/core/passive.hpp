// Checks that run nothing themselves: their results come from outside (a cron job through the
// API), and the time since the last one is watched against the check's ttl. The clocks live
// with the table's owner beside the records, never in their JSON form; the submissions wait
// here for the loop to judge them. Pure: times come in as arguments (milliseconds since the
// epoch); nothing here logs or touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// What the freshness of one passive check is measured from.
struct PassiveClock {
  std::int64_t lastMs = 0;                // the last result, or when the daemon began to watch
  std::optional<std::int64_t> startedMs;  // a start whose result has not come
  bool expired = false;                   // the ttl's status was given for the present deadline

  // When the check's time is up with a ttl of `ttlNs`.
  std::int64_t deadlineMs(std::int64_t ttlNs) const { return startedMs.value_or(lastMs) + ttlNs / 1'000'000; }
};

// A result to judge as a run's: from a submission, or the ttl's own.
struct PassiveResult {
  CheckTable::Id check = 0;
  std::int32_t status = 0;
  std::string output;
};

// A duration in whole seconds as the check files write one: "26h", "1h30m", "45s", "0s".
std::string durationText(std::int64_t seconds);

// The output of a check whose time is up at `nowMs`: "No result for DURATION", or
// "Started DURATION ago and did not finish".
std::string expiryOutput(const PassiveClock& clock, std::int64_t nowMs);

class PassiveStore {
 public:
  using Id = CheckTable::Id;

  // The clock of a check, when the store watches it.
  const PassiveClock* clockOf(Id id) const;
  // Sets a clock as a saved file held it (before the first pass).
  void restore(Id id, PassiveClock clock) { clocks_[id] = clock; }

  // A result came: it waits for takeSubmitted(), and the clock starts again.
  void submit(PassiveResult result, std::int64_t nowMs);
  // A run began outside: the deadline now counts from it.
  void start(Id id, std::int64_t nowMs);
  // What was submitted since the last call, in order.
  std::vector<PassiveResult> takeSubmitted();

  // Once a pass: watches every passive check of `table` (a new one from `nowMs`), forgets those
  // that left it, and returns the results of the checks whose time ran out since the last pass,
  // each once per deadline.
  std::vector<PassiveResult> pass(const CheckTable& table, std::int64_t nowMs);

  // Moves on with every change that a saved copy should follow.
  std::uint64_t version() const { return version_; }
  const std::unordered_map<Id, PassiveClock>& clocks() const { return clocks_; }

 private:
  PassiveClock& watch(Id id, std::int64_t nowMs);

  std::unordered_map<Id, PassiveClock> clocks_;
  std::vector<PassiveResult> submitted_;
  std::uint64_t version_ = 0;
};

}  // namespace korvo
