// Fuzzes the environment reduction: the per-run composition (reduced snapshot
// plus added entries) must equal the plain reduction of the whole list, which
// keeps one entry per name, the last, in the input's order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exec/command_runner.hpp"
#include "exec/environment.hpp"

namespace {

using V = std::vector<std::string>;

std::string_view nameOf(std::string_view e) { return e.substr(0, e.find('=')); }

// The output is the input's entries with '=', last one per name, in input
// order, plus every entry without '='.
void checkReduction(const V& in, const V& out) {
  std::set<std::string_view> later;
  V expected;
  for (std::size_t k = in.size(); k-- > 0;) {
    std::string_view e = in[k];
    if (e.find('=') == std::string_view::npos) {
      expected.insert(expected.begin(), in[k]);
    } else if (later.insert(nameOf(e)).second) {
      expected.insert(expected.begin(), in[k]);
    }
  }
  if (out != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: how many of the entries are inherited; the rest are lines.
  const std::size_t inheritedCount = data[0] % 8;
  V entries;
  std::string cur;
  for (std::size_t k = 1; k < size; ++k) {
    if (data[k] == '\n') {
      entries.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[k]));
    }
  }
  entries.push_back(cur);

  V inherited;
  V added;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k < inheritedCount) {
      // environ holds C strings: no NUL, and the snapshot leaves empty ones out.
      std::string e = entries[k].substr(0, entries[k].find('\0'));
      inherited.push_back(e);
    } else {
      added.push_back(entries[k]);
    }
  }

  std::vector<char*> fake;
  for (std::string& e : inherited) fake.push_back(e.data());
  fake.push_back(nullptr);
  const korvo::EnvironmentSnapshot snapshot = korvo::takeEnvironmentSnapshot(fake.data());

  V all;
  for (const std::string& e : inherited)
    if (!e.empty()) all.push_back(e);
  all.insert(all.end(), added.begin(), added.end());

  const auto reduced = korvo::reduceEnvironment(all);
  std::vector<char*> envp;
  const bool ok = korvo::composeEnvironment(snapshot, added, envp);
  bool hasNul = false;
  for (const std::string& e : all) hasNul = hasNul || e.find('\0') != std::string::npos;
  if (ok != reduced.has_value() || ok == hasNul) std::abort();
  if (!ok) return 0;
  checkReduction(all, *reduced);
  V composed;
  for (std::size_t k = 0; k + 1 < envp.size(); ++k) composed.emplace_back(envp[k]);
  if (envp.back() != nullptr || composed != *reduced) std::abort();
  return 0;
}
