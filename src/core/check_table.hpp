// The check record `config` and the process-wide check table `configArray`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvo {

// One monitored check. Fields 1-6 and 11-14 are fixed after start-up; only
// Output, Counter, Status and CurrentStatus change while the daemon runs.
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

// The check table. Built once at start-up, then fixed in size and order, so
// an index stays valid for the life of the process.
//
// Every access happens on the single event-loop thread: the scheduler pass,
// check tasks, HTTP handlers and the shutdown watcher are all coroutines on
// one io_context, so access is serialised by construction and no lock exists.
// Never touch the table from another thread, and never keep a reference to a
// record across a co_await: copy out what a step needs, then write back by index.
extern std::vector<config> configArray;

// Moves on with every change to a record of the table after start-up, so a
// reader may keep what it derived from the table (the status service keeps
// the encoded whole table) for as long as the number stays the same. Every
// code path that writes a record calls noteTableChanged() before it next
// suspends.
inline std::uint64_t tableGeneration = 0;
inline void noteTableChanged() { ++tableGeneration; }

// One scheduler pass: adds 1 to every Counter and returns the indices of the
// checks that fell due (their Counter is reset to 0). A Counter already at
// INT32_MAX counts as due instead of overflowing. Notes the table changed.
std::vector<std::size_t> schedulerPass(std::vector<config>& table);

}  // namespace korvo
