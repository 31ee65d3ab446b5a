// The start-up environment snapshot and the one-entry-per-name reduction.
// The snapshot is reduced once when it is taken, so a run compares the
// snapshot's names only with its few added entries, not each with each.
#include "exec/environment.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "exec/command_runner.hpp"

namespace korvo {

namespace {

using Names = std::vector<std::string_view>;

bool contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One step of the backward walk: false drops the entry. A dropped entry never
// hides an earlier one: an entry with a NUL byte, or one whose name is
// already in `later`.
bool keepEntry(std::string_view entry, Names& later, bool& nulFound) {
  if (entry.find('\0') != std::string_view::npos) {
    nulFound = true;
    return false;
  }
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return true;
  std::string_view name = entry.substr(0, eq);
  if (contains(later, name)) return false;
  later.push_back(name);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& entries) {
  std::vector<char> keep(entries.size(), 0);
  Names later;
  bool nulFound = false;
  for (std::size_t k = entries.size(); k-- > 0;) keep[k] = keepEntry(entries[k], later, nulFound);
  if (nulFound) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (keep[k]) out.push_back(entries[k]);
  return out;
}

EnvironmentSnapshot takeEnvironmentSnapshot(char* const* environment) {
  std::vector<std::string> inherited;
  for (char* const* e = environment; e != nullptr && *e != nullptr; ++e)
    if (**e != '\0') inherited.emplace_back(*e);
  EnvironmentSnapshot snapshot;
  snapshot.entries = reduceEnvironment(inherited).value_or(std::vector<std::string>{});
  for (const std::string& e : snapshot.entries) snapshot.nameLen.push_back(e.find('='));
  return snapshot;
}

bool composeEnvironment(const EnvironmentSnapshot& snapshot, const std::vector<std::string>& added,
                        std::vector<char*>& envp) {
  // The added entries come last, so the walk decides them first; the names
  // they keep are all that can still drop a snapshot entry.
  std::vector<char> keepAdded(added.size(), 0);
  Names addedNames;
  bool nulFound = false;
  for (std::size_t k = added.size(); k-- > 0;) keepAdded[k] = keepEntry(added[k], addedNames, nulFound);
  if (nulFound) return false;

  envp.clear();
  for (std::size_t k = 0; k < snapshot.entries.size(); ++k) {
    const std::string& e = snapshot.entries[k];
    std::size_t len = snapshot.nameLen[k];
    if (len != std::string::npos && contains(addedNames, std::string_view(e).substr(0, len))) continue;
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  for (std::size_t k = 0; k < added.size(); ++k)
    if (keepAdded[k]) envp.push_back(const_cast<char*>(added[k].c_str()));
  envp.push_back(nullptr);
  return true;
}

}  // namespace korvo
