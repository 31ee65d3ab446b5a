// Which checks a check depends on: the names of its dependsOn key resolved against the whole
// table, with the names that cannot be used (no such check, a cycle) left out and returned.
// Pure: nothing here logs or reads a file; the loader, the reload and --check-config say what
// a fault means in their own words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvo {

class CheckTable;

struct DependencyFault {
  enum class Kind { Unknown, Cycle };
  Kind kind = Kind::Unknown;
  std::size_t check = 0;           // the check whose dependsOn names it
  std::string name;                // the name as written
  std::vector<std::string> cycle;  // for Cycle: the names around it, from the check back to it
};

struct DependencyGraph {
  std::vector<std::vector<std::size_t>> parents;  // per check, the positions it depends on
  std::vector<DependencyFault> faults;            // in check order, then name order
};

// `names[i]` and `dependsOn[i]` belong to check i. A name that no check has is a fault; a
// name used by several checks means the first of them. A dependency that would close a cycle
// (its own name included) is a fault and left out, the first such edge met walking the checks
// in order, so what is kept never has one.
DependencyGraph resolveDependencies(const std::vector<std::string>& names,
                                    const std::vector<std::vector<std::string>>& dependsOn);

// Resolves the table's dependsOn keys into each policy's parents and marks the checks that
// others depend on; the faults are returned for the caller to report.
std::vector<DependencyFault> applyDependencies(CheckTable& table);

// The first check that check i depends on and that is not OK or has not run since the daemon
// started, or nullopt. Its name, for the log line.
std::optional<std::string> parentHolding(const CheckTable& table, std::size_t i);

}  // namespace korvo
