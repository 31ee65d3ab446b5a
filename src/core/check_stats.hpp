// Run statistics: per check, kept beside its record in the check table and
// never in its JSON form, the state file or a status reply; and the daemon's
// own counters, held by its owner (core/daemon.hpp). Plain values, written
// and read on the loop thread only.
// They live in memory and start from zero at each start of the daemon.
#pragma once

#include <cstdint>
#include <optional>

#include "core/overload.hpp"
#include "perfdata/perfdata.hpp"
#include "util/heap_slot.hpp"

namespace korvo {

// The performance data of a check's runs, held only once a run printed some: a plugin that
// prints none leaves the slot empty.
struct CheckPerfdata {
  // The latest run's, parsed once when the run ended; the output itself stays
  // in the record as the plugin wrote it.
  PerfData latest;
  std::uint64_t skipped = 0;  // malformed or repeated items, over all runs
  std::uint64_t dropped = 0;  // items beyond maxPerfdata, over all runs
  bool seen = false;          // some run printed performance data
  bool cutLogged = false;     // the one line about maxPerfdata was written
};

// What a check's actions did, held only once one ran or was given up.
struct ActionCounts {
  std::uint64_t runs = 0;      // actions run
  std::uint64_t failures = 0;  // of those, actions that did not exit 0
  std::uint64_t givenUp = 0;   // actions not run: the window was used up
};

// `perfdata` and `actionCounts` are read through `->` and written through
// `edit()`, which only a run that has something to count calls.
struct CheckStats {
  std::uint64_t runs = 0;           // plugin runs that started and ended
  std::uint64_t timeouts = 0;       // of those, runs ended by their time limit
  std::uint64_t failedStarts = 0;   // runs whose plugin could not be started
  std::uint64_t statusChanges = 0;  // runs that were a change of status
  std::uint64_t runsSkipped = 0;    // due runs not queued: one was still waiting (core/overload.hpp)
  std::uint64_t durationNs = 0;     // wall time of the runs that started, summed
  std::optional<std::int64_t> lastRunEndMs;  // Unix time the latest started run ended
  bool runWaiting = false;  // a run of the check waits for its start
  HeapSlot<CheckPerfdata> perfdata;
  HeapSlot<ActionCounts> actionCounts;
};

struct DaemonStats {
  std::uint64_t notifierRuns = 0;
  std::uint64_t notifierFailures = 0;  // did not start, or did not exit 0
  std::uint64_t stateWrites = 0;
  std::uint64_t stateWriteFailures = 0;
  std::uint64_t commandsRunning = 0;  // holding a start slot
  std::uint64_t commandsWaiting = 0;  // waiting for one
  SkipAccount skipped;  // check runs skipped under overload
  // The outbound push, counted only when pushUrl is set.
  bool pushing = false;
  std::uint64_t pushes = 0;
  std::uint64_t pushFailures = 0;  // not sent, or not answered with 2xx
};

}  // namespace korvo
