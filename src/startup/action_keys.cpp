// The action and hook keys, with the rule of each.
#include "startup/action_keys.hpp"

#include <cstdint>
#include <cstdlib>

#include "config/duration.hpp"

namespace korvo {

namespace {

// Turns the action and hook keys of one check into an action policy. readActionKeys walks
// kActionKeys in order and hands each non-empty text to apply, which either stores the parsed
// value or returns a reason and stores nothing. A returned reason becomes a fault in the shared
// PolicyReading, next to those readPolicy found before it. Command texts go through
// commandNotExecutable, so a command that cannot be found is reported while the configuration is
// read.
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The shell's own search path when the daemon has none.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// `most` must not exceed INT32_MAX, or the cast could change the value. A number out of range is
// refused, not clamped: with `most` 255, 255 is taken while 0 and 256 give nullopt.
std::optional<std::int32_t> count(const std::string& text, std::int64_t most) {
  const std::optional<std::int64_t> n = ini::parseInteger(text);
  if (!n || *n < 1 || *n > most) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

std::optional<std::int64_t> atLeastOneSecond(const std::string& text) {
  const std::optional<std::int64_t> ns = parseDurationNs(text);
  if (!ns || *ns < kNsPerSecond) return std::nullopt;
  return ns;
}

// Stores the value; the why of a fault, or nullopt. A fault without a why is written as "".
std::optional<std::string> apply(std::string_view key, const std::string& text, ActionPolicy& a) {
  // A PATH that is set but empty stays empty and does not get the default: the search then tries
  // the working directory.
  const std::string searchPath = [] {
    const char* p = std::getenv("PATH");
    return std::string(p != nullptr ? p : kDefaultSearchPath);
  }();
  if (key == "action" || key == "hook") {
    // Only the first word is checked, but the whole line is stored, arguments included.
    if (std::optional<std::string> why = commandNotExecutable(text, searchPath)) return why;
    (key == "action" ? a.action : a.hook) = text;
    return std::nullopt;
  }
  if (key == "actionOn") {
    const std::optional<std::int32_t> n = count(text, 255);
    if (!n) return "";
    a.actionOn = *n;
  } else if (key == "actionAfter" || key == "actionLimit") {
    const std::optional<std::int32_t> n = count(text, INT32_MAX);
    if (!n) return "";
    (key == "actionAfter" ? a.actionAfter : a.limit) = *n;
  } else if (key == "actionGrace") {
    const std::optional<std::int64_t> ns = atLeastOneSecond(text);
    if (!ns) return "";
    // The fraction of a second is dropped, so 1'500'000'000 ns gives 1. The clamp comes before the
    // cast, which could not hold a longer duration.
    a.graceSec = static_cast<std::int32_t>(std::min<std::int64_t>(*ns / kNsPerSecond, INT32_MAX));
  } else if (key == "actionWindow") {
    const std::optional<std::int64_t> ns = atLeastOneSecond(text);
    if (!ns) return "";
    // Kept in milliseconds, unlike the grace: 1'500'000'000 ns gives 1500.
    a.windowMs = *ns / kNsPerMs;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> commandNotExecutable(const std::string& line, const std::string& searchPath) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "no command";
  // With no blank after the word, find_first_of gives npos; npos - start is still at least the
  // remaining length, so substr takes the rest of the line.
  const std::string word = line.substr(start, line.find_first_of(" \t", start) - start);
  if (word.find('/') != std::string::npos) {
    if (std::optional<std::string> why = notExecutable(word)) return word + ": " + *why;
    return std::nullopt;
  }
  std::optional<std::string> first;
  std::size_t from = 0;
  // The bound is <= so that an empty last entry is tried too. For "/bin:" the first round ends
  // with `from` at 5, the size, and a second round looks in the working directory.
  while (from <= searchPath.size()) {
    const std::size_t colon = std::min(searchPath.find(':', from), searchPath.size());
    std::string dir = searchPath.substr(from, colon - from);
    from = colon + 1;
    // An empty entry is the working directory, as for the shell.
    const std::optional<std::string> why = notExecutable((dir.empty() ? "." : dir) + "/" + word);
    if (!why) return std::nullopt;
    // A file that exists but cannot run says more than a missing one, so the first such reason is
    // kept for the message. The compared text must match what sysErrorText gives for a missing
    // file.
    if (!first && *why != "no such file or directory") first = *why;
  }
  return word + ": " + first.value_or("not found in PATH");
}

void readActionKeys(ini::Document& doc, ini::Section& s, PolicyReading& reading) {
  for (const PolicyKey& key : kActionKeys) {
    ini::Key* k = s.find(key.name);
    if (!k) continue;
    std::string v = doc.text(s, *k);
    if (v.empty()) continue;
    // edit() is reached only for a key with a value, so a check without these keys leaves the
    // actions untouched.
    if (std::optional<std::string> why = apply(key.name, v, reading.policy.actions.edit())) {
      reading.faults.push_back({&key, std::move(v), std::move(*why)});
    }
  }
}

}  // namespace korvo
