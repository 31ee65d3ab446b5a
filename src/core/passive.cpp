// The clocks of passive checks and the results waiting to be judged.
#include "core/passive.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace korvo {

// Keeps a clock for each passive check and makes a result of its own when the check's ttl runs
// out. submit and start reset the clock, and submit also queues the result until takeSubmitted
// collects it. pass compares the clocks with their deadlines and drops those whose check is gone
// or no longer passive.
std::string durationText(std::int64_t seconds) {
  if (seconds <= 0) return "0s";
  std::string out;
  // Zero parts are left out: 5400 s gives h = 1, m = 90 % 60 = 30 and s = 0, so "1h30m".
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h) out += std::to_string(h) + "h";
  if (m) out += std::to_string(m) + "m";
  if (s) out += std::to_string(s) + "s";
  return out;
}

std::string expiryOutput(const PassiveClock& clock, std::int64_t nowMs) {
  // An open start is what the deadline counted from, so it is also what the text measures from.
  if (clock.startedMs) {
    return "Started " + durationText((nowMs - *clock.startedMs) / 1000) + " ago and did not finish";
  }
  return "No result for " + durationText((nowMs - clock.lastMs) / 1000);
}

const PassiveClock* PassiveStore::clockOf(Id id) const {
  const auto it = clocks_.find(id);
  return it == clocks_.end() ? nullptr : &it->second;
}

PassiveClock& PassiveStore::watch(Id id, std::int64_t nowMs) {
  // An existing clock is left as it is; only a new one begins at nowMs, so watching a check again
  // never postpones its deadline.
  const auto [it, added] = clocks_.try_emplace(id);
  if (added) {
    it->second.lastMs = nowMs;
    ++version_;
  }
  return it->second;
}

void PassiveStore::submit(PassiveResult result, std::int64_t nowMs) {
  PassiveClock& c = watch(result.check, nowMs);
  // Replacing the whole clock also drops an open start, which deadlineMs would otherwise prefer to
  // lastMs, and clears expired so that the new deadline can fire.
  c = PassiveClock{nowMs, std::nullopt, false};
  submitted_.push_back(std::move(result));
  ++version_;
}

void PassiveStore::start(Id id, std::int64_t nowMs) {
  PassiveClock& c = watch(id, nowMs);
  c.startedMs = nowMs;
  c.expired = false;
  ++version_;
}

std::vector<PassiveResult> PassiveStore::takeSubmitted() { return std::exchange(submitted_, {}); }

std::vector<PassiveResult> PassiveStore::pass(const CheckTable& table, std::int64_t nowMs) {
  std::vector<PassiveResult> expired;
  std::unordered_set<Id> passive;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CheckPolicy& p = table.policies()[i];
    if (!p.passive()) continue;
    const Id id = table.idAt(i);
    passive.insert(id);
    PassiveClock& c = watch(id, nowMs);
    // The deadline itself counts as over: lastMs 1000 with a ttl of 5 s expires at 6000. The
    // expired flag then keeps later passes silent until submit or start clears it.
    if (c.expired || nowMs < c.deadlineMs(p.extras->ttlNs)) continue;
    c.expired = true;
    expired.push_back({id, p.extras->ttlStatus, expiryOutput(c, nowMs)});
  }
  const std::size_t before = clocks_.size();
  std::erase_if(clocks_, [&](const auto& entry) { return !passive.contains(entry.first); });
  if (clocks_.size() != before) ++version_;
  return expired;
}

}  // namespace korvo
