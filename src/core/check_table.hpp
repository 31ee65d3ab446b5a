// The check record `config` and the check table that the daemon's owner holds as `configArray`:
// every task reads and writes the records through it, and every write says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/check_policy.hpp"
#include "core/check_stats.hpp"
#include "util/loop_thread.hpp"

namespace korvo {

// One monitored check. Fields 1-6 and 11-14 are fixed after start-up; only
// Output, Counter, Status and CurrentStatus change while the daemon runs.
// kRecordFields (core/record_fields.hpp) lists the fields once more, for
// everything that walks them: a field added here is added there too.
struct config {
  std::string Name;
  std::string Plugin;
  std::string Argument;
  std::int32_t Interval = 5;
  std::string Description;
  std::vector<std::string> Notify{std::string()};
  std::string Output = "Waiting for output";
  std::int32_t Counter = 0;
  std::int32_t Status = 0;
  std::int32_t CurrentStatus = 0;
  std::string WarningThreshold = "0";
  std::string CriticalThreshold = "0";
  std::string FlowOperator = "upwards";
  std::string Hostname;
};

// The check table (`configArray`, held by the daemon's owner): every read and
// write of a record goes through it. Start-up fills it, and a reload replaces
// it (records come and go, the order follows the check directory). Each record
// has an identity that never passes to another record: a running check task
// holds the identity, not a position, and finds its record again after each
// suspension, or learns that the record has left the table. Each record's
// policy and run statistics are kept beside it, at the same position, never
// in its JSON form; its statistics follow its identity through a reload.
//
// Reading and writing are two ways in: read() and records() never count as a
// change; edit() and editAll() do, whether or not the caller then writes.
//
// Every access happens on the single event-loop thread: the scheduler pass,
// check tasks, HTTP handlers, the reload and the shutdown watcher are all
// coroutines on one io_context, so access is serialised by construction and no
// lock exists. Every mutator asserts it (util/loop_thread). Never touch the
// table from another thread (the bcrypt worker never does), and never keep a
// reference to a record across a co_await: copy out what a step needs, then
// find the record again by its identity.
class CheckTable {
 public:
  using Id = std::uint64_t;  // never 0, never reused by this table

  CheckTable() = default;
  // A table of these records with fresh identities and default policies.
  explicit CheckTable(std::vector<config> records) { *this = std::move(records); }
  CheckTable& operator=(std::vector<config> records);

  // Reading. None of these counts as a change.
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const config& read(std::size_t i) const { return records_[i]; }
  const std::vector<config>& records() const { return records_; }
  std::vector<config>::const_iterator begin() const { return records_.begin(); }
  std::vector<config>::const_iterator end() const { return records_.end(); }
  Id idAt(std::size_t i) const { return ids_[i]; }
  // Where the record is now; nullopt once it has left the table.
  std::optional<std::size_t> indexOf(Id id) const;

  // Writing. Each counts as a change of the table (see version()).
  config& edit(std::size_t i) {
    touch();
    return records_[i];
  }
  // The records for a pass over all of them (the scheduler, the state merge):
  // their fields may change, never their number or order.
  std::vector<config>& editAll() {
    touch();
    return records_;
  }
  void append(config record, CheckPolicy policy = {});

  // A check's policy, kept with its record; not part of the JSON form, so
  // changing it is not a change of the table.
  const std::vector<CheckPolicy>& policies() const { return policies_; }
  CheckPolicy& editPolicy(std::size_t i) {
    assertOnLoopThread();
    return policies_[i];
  }

  // A check's run statistics, kept with its record. Changing them is no
  // change of the table (the encoded table stays valid); it moves
  // statsVersion() on instead.
  const std::vector<CheckStats>& stats() const { return stats_; }
  CheckStats& editStats(std::size_t i) {
    assertOnLoopThread();
    statsVersion_ = ++counter_;
    return stats_[i];
  }
  // Moves on with every change of statistics and with every layout().
  std::uint64_t statsVersion() const { return statsVersion_; }

  // What a reload changed, by check name, in table order.
  struct Changes {
    std::vector<std::string> added, removed, changed;
    std::size_t unchanged = 0;
  };
  // Replaces the table by `records` (with their policies, same positions).
  // A new record whose name the table already holds takes over the identity,
  // Counter, Status, CurrentStatus and Output of that record, and the state
  // its policy has gathered (a confirmation under way, the time of the last
  // notification); with names used more than once, the n-th record of a name
  // takes over the n-th; it keeps its run statistics too. Every other new
  // record starts as built, with statistics at zero.
  Changes replace(std::vector<config> records, std::vector<CheckPolicy> policies);

  // Moves on with every change to the table: a reader may keep what it
  // derived (the status service keeps the encoded table) for as long as the
  // number stays the same. The table never shows the same number twice.
  std::uint64_t version() const { return version_; }
  // Moves on only when records are added, removed or replaced: what a reader
  // derived from the fixed fields (an index by name) holds until then.
  std::uint64_t layout() const { return layout_; }

 private:
  void touch() {
    assertOnLoopThread();
    version_ = ++counter_;
  }
  void relayout();

  std::vector<config> records_;
  std::vector<CheckPolicy> policies_;
  std::vector<CheckStats> stats_;
  std::vector<Id> ids_;
  std::unordered_map<Id, std::size_t> positions_;
  std::uint64_t version_ = 0;
  std::uint64_t layout_ = 0;
  std::uint64_t statsVersion_ = 0;
  std::uint64_t counter_ = 0;  // the last number version(), layout() or statsVersion() took
  Id nextId_ = 0;              // the last identity given out
};

// One scheduler pass: adds 1 to every Counter and returns the indices of the
// checks that fell due (their Counter is reset to 0). A Counter already at
// INT32_MAX counts as due instead of overflowing.
std::vector<std::size_t> schedulerPass(std::vector<config>& table);

}  // namespace korvo
