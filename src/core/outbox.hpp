// The outbox: notifications whose notifier failed, kept to be tried again with a growing wait
// until one run succeeds or the retry period has passed. Each entry carries the notifier's
// variables as they were at the change, so a late delivery tells what happened then, not what
// the record says now. Per check and notifier, entries leave in the order they came: a later
// change waits behind an earlier one not yet delivered. Pure bookkeeping on the event-loop
// thread; never runs a command, never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace korvo {

struct OutboxEntry {
  std::uint64_t seq = 0;        // order of arrival, across restarts
  std::string check;            // the check's Name
  std::string file;             // its check file
  std::string item;             // the Notify entry
  std::vector<std::string> env;  // the notifier's own variables, as at the change
  std::int64_t changedAtMs = 0;  // wall clock of the change
  std::uint32_t failures = 0;    // runs that failed so far
  std::int64_t nextAtMs = 0;     // the next try; 0: as soon as it is first of its notifier
};

struct OutboxLimits {
  std::int64_t retryForMs = 0;  // 0: no outbox, a failed notifier is not tried again
  std::int64_t firstWaitMs = 30'000;
  std::size_t maxEntries = 10'000;
  bool enabled() const { return retryForMs > 0; }
  // The waits double from firstWaitMs up to 60 times it (30 s to 30 min by default).
  std::int64_t waitAfter(std::uint32_t failures) const;
};

// Per check, what the outbox kept from being sent now.
struct OutboxCounts {
  std::uint64_t retrying = 0;
  std::uint64_t givenUp = 0;
};

class Outbox {
 public:
  void configure(OutboxLimits limits) { limits_ = limits; }
  const OutboxLimits& limits() const { return limits_; }
  bool enabled() const { return limits_.enabled(); }

  // Whether an earlier notification of this check and notifier is still waiting.
  bool waiting(std::string_view check, std::string_view file, std::string_view item) const;

  // Keeps a notification: one whose run just failed at nowMs (tried) or one that waits behind
  // an earlier one (not tried). Returns the oldest entries dropped to stay within maxEntries.
  std::vector<OutboxEntry> keep(OutboxEntry entry, std::int64_t nowMs, bool tried);

  // The entries whose retry period has passed, taken out.
  std::vector<OutboxEntry> takeExpired(std::int64_t nowMs);

  // The entries to try now: of each check and notifier the first, when its wait is over.
  std::vector<std::uint64_t> due(std::int64_t nowMs) const;
  const OutboxEntry* find(std::uint64_t seq) const;

  // After `e` was delivered: the entry now first of its check and notifier, when it may go at
  // once (it was never tried, or its wait is over, and its retry period has not passed), so that
  // a backlog leaves in one pass once the notifier works again.
  std::optional<std::uint64_t> nextDue(const OutboxEntry& e, std::int64_t nowMs) const;

  // The outcome of a try: delivered takes it out; a failure sets the next wait.
  void delivered(std::uint64_t seq);
  void failedAgain(std::uint64_t seq, std::int64_t nowMs);

  std::size_t size() const { return entries_.size(); }
  const std::map<std::uint64_t, OutboxEntry>& entries() const { return entries_; }
  // Moves on with every change, so a saver knows when to write.
  std::uint64_t version() const { return version_; }

  const OutboxCounts* countsFor(const std::string& check, const std::string& file) const;
  std::uint64_t deliveredLate() const { return deliveredLate_; }
  std::uint64_t givenUp() const { return givenUp_; }
  std::uint64_t dropped() const { return dropped_; }

  // While a delivery pass runs, no other starts: one pass keeps the order.
  bool busy = false;

  // The saved form, one entry per line; `decode` takes what it can read and skips the rest.
  std::string encode() const;
  void decode(std::string_view text);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  OutboxCounts& countsOf(const OutboxEntry& e);
  void take(std::map<std::uint64_t, OutboxEntry>::iterator it);

  OutboxLimits limits_;
  std::map<std::uint64_t, OutboxEntry> entries_;
  // Per check and notifier, the numbers of its entries in order: the first is the one that may go.
  // A pass looks at the first of each, not at every entry.
  std::map<Key, std::set<std::uint64_t>> queues_;
  std::map<std::pair<std::string, std::string>, OutboxCounts> counts_;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t version_ = 0;
  std::uint64_t deliveredLate_ = 0;
  std::uint64_t givenUp_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace korvo
