// The check table's owner, its reload merge, and the scheduler's counting pass.
#include "core/check_table.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "core/record_fields.hpp"

namespace korvo {

// Keeps records, policies, statistics and identities in four parallel vectors, equal in length and
// order, with a map from identity back to position. Assignment gives every record a fresh
// identity, append adds one at the end, and replace merges a new list into the old one by name;
// all three renew the version numbers from one shared counter. The schedulerPass functions stand
// outside the class and work on plain vectors, advancing each Counter that decides when a check
// runs.
CheckTable& CheckTable::operator=(std::vector<config> records) {
  assertOnLoopThread();
  records_ = std::move(records);
  policies_.assign(records_.size(), CheckPolicy{});
  stats_.assign(records_.size(), CheckStats{});
  ids_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) ids_.push_back(++nextId_);
  relayout();
  return *this;
}

std::optional<std::size_t> CheckTable::indexOf(Id id) const {
  const auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void CheckTable::append(config record, CheckPolicy policy) {
  assertOnLoopThread();
  records_.push_back(std::move(record));
  policies_.push_back(std::move(policy));
  stats_.emplace_back();
  ids_.push_back(++nextId_);
  // The identity is already in ids_, so size() - 1 is the new record's own position.
  positions_.emplace(ids_.back(), ids_.size() - 1);
  layout_ = ++counter_;
  statsVersion_ = layout_;
  touch();
}

void CheckTable::relayout() {
  positions_.clear();
  positions_.reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) positions_.emplace(ids_[i], i);
  layout_ = ++counter_;
  statsVersion_ = layout_;
  touch();
}

CheckTable::Changes CheckTable::replace(std::vector<config> records, std::vector<CheckPolicy> policies) {
  assertOnLoopThread();
  // Gives each new record a policy at its own position, a default one where the list is shorter,
  // so that policies[i] below stays in range.
  policies.resize(records.size());
  // The old positions of each name, in table order; each is taken at most once.
  std::map<std::string_view, std::vector<std::size_t>> oldByName;
  // The keys are views into the names held by records_ and, for `taken`, by `records`: neither may
  // be altered until the matching is done.
  for (std::size_t i = 0; i < records_.size(); ++i) oldByName[records_[i].Name].push_back(i);
  std::map<std::string_view, std::size_t> taken;

  Changes changes;
  std::vector<bool> kept(records_.size(), false);
  std::vector<Id> ids(records.size());
  std::vector<CheckStats> stats(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    config& fresh = records[i];
    const auto old = oldByName.find(fresh.Name);
    // Counts the old records of this name already used. With old names a, b, a and new names a, a,
    // a, the first takes position 0, the second position 2, and the third finds n = 2 and gets a
    // new identity.
    std::size_t& n = taken[fresh.Name];
    if (old == oldByName.end() || n >= old->second.size()) {
      ids[i] = ++nextId_;
      changes.added.push_back(fresh.Name);
      continue;
    }
    const std::size_t j = old->second[n++];
    const config& was = records_[j];
    kept[j] = true;
    ids[i] = ids_[j];
    // This decides only what is reported: a check with changed keys still takes over its identity,
    // run values and statistics below.
    if (sameDefinition(fresh, was) && policies[i].sameKeys(policies_[j])) {
      ++changes.unchanged;
    } else {
      changes.changed.push_back(fresh.Name);
    }
    copyRunValues(fresh, was);
    policies[i].takeRunState(policies_[j]);
    stats[i] = stats_[j];
  }
  for (std::size_t j = 0; j < records_.size(); ++j)
    if (!kept[j]) changes.removed.push_back(records_[j].Name);

  records_ = std::move(records);
  policies_ = std::move(policies);
  stats_ = std::move(stats);
  ids_ = std::move(ids);
  // Must follow the move of ids_, from which the positions are rebuilt.
  relayout();
  return changes;
}

std::vector<std::size_t> schedulerPass(std::vector<config>& table) { return schedulerPass(table, {}); }

std::vector<std::size_t> schedulerPass(std::vector<config>& table, const std::vector<CheckPolicy>& policies) {
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < table.size(); ++i) {
    config& c = table[i];
    // A passive check runs nothing: its results come from outside.
    if (i < policies.size() && policies[i].passive()) continue;
    std::int32_t interval = c.Interval;
    // On a switch to a shorter retryInterval the Counter may already be past it; the >= below then
    // makes the check due in this pass.
    if (i < policies.size() && policies[i].retryInterval > 0 && policies[i].waiting()) {
      interval = policies[i].retryInterval;
    }
    // Counter + 1 >= interval, written so that it cannot overflow: an interval
    // is at least 5, so interval - 1 is always representable.
    if (c.Counter >= interval - 1) {
      due.push_back(i);
      c.Counter = 0;
    } else {
      ++c.Counter;
    }
  }
  return due;
}

}  // namespace korvo
