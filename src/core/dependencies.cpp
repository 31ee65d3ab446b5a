// Dependencies between checks: resolution by name, cycles refused, and the parent gate.
#include "core/dependencies.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/check_table.hpp"

namespace korvo {

namespace {

// A depth-first walk that keeps an edge only when its target is not on the current path.
class CycleWalk {
 public:
  // Holds references to everything but its own marks and path, so the graph, names and lists must
  // outlive the walk. The constructor gives each check a New mark. `candidates[v][k]` must be the
  // position found for `dependsOn[v][k]`, since a fault quotes the name at the same k.
  CycleWalk(DependencyGraph& g, const std::vector<std::string>& names,
            const std::vector<std::vector<std::string>>& dependsOn,
            const std::vector<std::vector<std::size_t>>& candidates)
      : g_(g), names_(names), dependsOn_(dependsOn), candidates_(candidates), mark_(names.size(), Mark::New) {}

  // Each check is walked once: a second call finds its mark is no longer New and returns. An edge
  // to a check on the current path would close a loop, so it becomes a fault; the other known
  // edges are kept, and recursion goes as deep as the longest chain.
  void from(std::size_t v) {
    if (mark_[v] != Mark::New) return;
    mark_[v] = Mark::OnPath;
    path_.push_back(v);
    for (std::size_t k = 0; k < candidates_[v].size(); ++k) {
      const std::size_t p = candidates_[v][k];
      // Already reported by the caller; it must be skipped before it is used as an index into
      // `mark_`.
      if (p == kUnknown) continue;
      if (mark_[p] == Mark::OnPath) {
        DependencyFault f{DependencyFault::Kind::Cycle, v, dependsOn_[v][k], {}};
        std::size_t start = path_.size();
        while (start > 0 && path_[start - 1] != p) --start;
        f.cycle.push_back(names_[v]);
        // `start - 1` is where p sits on the path. With a -> b -> c and c naming a, v is c and p
        // is a, so the cycle reads c, a, b, c. A check that names itself gives a, a.
        for (std::size_t s = start - 1; s < path_.size(); ++s) f.cycle.push_back(names_[path_[s]]);
        g_.faults.push_back(std::move(f));
        continue;
      }
      from(p);
      g_.parents[v].push_back(p);
    }
    path_.pop_back();
    mark_[v] = Mark::Done;
  }

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

 private:
  enum class Mark { New, OnPath, Done };
  DependencyGraph& g_;
  const std::vector<std::string>& names_;
  const std::vector<std::vector<std::string>>& dependsOn_;
  const std::vector<std::vector<std::size_t>>& candidates_;
  std::vector<Mark> mark_;
  std::vector<std::size_t> path_;
};

}  // namespace

DependencyGraph resolveDependencies(const std::vector<std::string>& names,
                                    const std::vector<std::vector<std::string>>& dependsOn) {
  DependencyGraph g;
  g.parents.resize(names.size());
  std::unordered_map<std::string, std::size_t> byName;
  // try_emplace leaves an existing entry alone, so a repeated name keeps its first position.
  for (std::size_t i = 0; i < names.size(); ++i) byName.try_emplace(names[i], i);

  // Unknown names first, in check order, so each fault is told once.
  std::vector<std::vector<std::size_t>> candidates(names.size());
  std::vector<DependencyFault> unknown;
  for (std::size_t i = 0; i < names.size() && i < dependsOn.size(); ++i) {
    for (const std::string& name : dependsOn[i]) {
      const auto it = byName.find(name);
      if (it == byName.end()) {
        unknown.push_back({DependencyFault::Kind::Unknown, i, name, {}});
        // The placeholder keeps `candidates[i]` in step with `dependsOn[i]`, which the walk reads
        // with one index.
        candidates[i].push_back(CycleWalk::kUnknown);
      } else {
        candidates[i].push_back(it->second);
      }
    }
  }
  std::vector<std::vector<std::string>> written(dependsOn);
  // The walk indexes by check, so the copy is brought to one list per name even when `dependsOn`
  // is shorter or longer.
  written.resize(names.size());
  CycleWalk walk(g, names, written, candidates);
  for (std::size_t i = 0; i < names.size(); ++i) walk.from(i);

  // One list in check order: unknown names and cycles of a check together.
  std::vector<DependencyFault> all;
  all.reserve(unknown.size() + g.faults.size());
  std::size_t u = 0, c = 0;
  // The walk records faults in the order it meets them, so a check reached through an earlier one
  // may come before it. A stable sort puts them in check order and keeps the name order within a
  // check.
  std::stable_sort(g.faults.begin(), g.faults.end(),
                   [](const DependencyFault& a, const DependencyFault& b) { return a.check < b.check; });
  while (u < unknown.size() || c < g.faults.size()) {
    // On equal checks the unknown name goes first.
    if (c == g.faults.size() || (u < unknown.size() && unknown[u].check <= g.faults[c].check)) {
      all.push_back(std::move(unknown[u++]));
    } else {
      all.push_back(std::move(g.faults[c++]));
    }
  }
  g.faults = std::move(all);
  return g;
}

std::vector<DependencyFault> applyDependencies(CheckTable& table) {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> dependsOn;
  bool any = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names.push_back(table.read(i).Name);
    dependsOn.push_back(i < table.policies().size() ? table.policies()[i].extras->dependsOn
                                                    : std::vector<std::string>{});
    any = any || !dependsOn.back().empty();
  }
  // Only the checks that held a link are cleared: a check outside every dependency keeps
  // its policy without the extras.
  for (std::size_t i = 0; i < table.policies().size(); ++i) {
    const PolicyExtras& was = *table.policies()[i].extras;
    if (was.parents.empty() && !was.isParent) continue;
    PolicyExtras& x = table.editPolicy(i).extras.edit();
    x.parents.clear();
    x.isParent = false;
  }
  // Tested only after the old links are cleared, so a table whose last dependency was removed does
  // not keep stale parents.
  if (!any) return {};
  DependencyGraph g = resolveDependencies(names, dependsOn);
  for (std::size_t i = 0; i < g.parents.size() && i < table.policies().size(); ++i) {
    for (const std::size_t p : g.parents[i]) {
      // Parents are stored as ids, not positions; `parentHolding` looks up the current position
      // each time.
      table.editPolicy(i).extras.edit().parents.push_back(table.idAt(p));
      if (p < table.policies().size()) table.editPolicy(p).extras.edit().isParent = true;
    }
  }
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(g.faults);
}

std::optional<std::string> parentHolding(const CheckTable& table, std::size_t i) {
  if (i >= table.policies().size()) return std::nullopt;
  for (const CheckTable::Id parent : table.policies()[i].extras->parents) {
    const std::optional<std::size_t> at = table.indexOf(parent);
    // A parent whose id is no longer in the table holds nothing back.
    if (!at) continue;
    // The run count matters because a status of 0 says nothing until the check has run.
    if (table.stats()[*at].runs == 0 || table.read(*at).CurrentStatus != 0) return table.read(*at).Name;
  }
  return std::nullopt;
}

}  // namespace korvo
