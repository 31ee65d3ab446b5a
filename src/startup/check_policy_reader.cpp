// The policy keys of a check file, with the rule of each.
#include "startup/check_policy_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "config/duration.hpp"
#include "startup/action_keys.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace {

// Reads the policy keys of a check file, collecting faults instead of stopping at the first.
// readPolicy goes through kPolicyKeys, lets apply or addLabel store each value, then calls
// readActionKeys on the same section and reading. It logs nothing itself; policyFromDocument does
// that and hands back the policy, in which a refused value has left the default in place. The
// later functions check files for execution and token exposure, and report dependency faults once
// the table is complete.
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The key's expanded text, or nullopt when the key is absent or empty.
std::optional<std::string> valueOf(ini::Document& doc, ini::Section& s, std::string_view key) {
  ini::Key* k = s.find(key);
  if (!k) return std::nullopt;
  std::string v = doc.text(s, *k);
  if (v.empty()) return std::nullopt;
  return v;
}

// Returns a view into the caller's text, which must outlive it. Only spaces and tabs are removed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Prometheus's rule for a label name.
bool isLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit is accepted from the second character on: "a1" passes, "1a" does not.
    if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The labels the per-check series carry of their own.
constexpr std::array<std::string_view, 6> kOwnLabels = {"check", "file", "label", "unit", "bound", "reason"};

// What is wrong with one labels entry, or empty when the policy took it.
std::string addLabel(std::string_view entry, CheckPolicy& p) {
  // The split is at the first "=", so a value may hold more of them: "a=b=c" gives the name a and
  // the value b=c.
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return "is not NAME=VALUE";
  const std::string_view name = trimmed(entry.substr(0, eq));
  const std::string_view value = trimmed(entry.substr(eq + 1));
  if (name.empty() || value.empty()) return "is not NAME=VALUE";
  if (!isLabelName(name)) return "has a name that is not a label name (letters, digits and _, not first a digit)";
  if (name.substr(0, 2) == "__") return "has a name beginning with __, which Prometheus keeps for itself";
  for (const std::string_view own : kOwnLabels) {
    if (name == own) return "has a name the daemon's series use themselves";
  }
  // The first entry with a name stays and a later one is refused. Labels are looked at through ->
  // and changed through edit() only once each test has passed, so a refused entry leaves the
  // policy as it was.
  for (const CheckLabel& l : p.extras->labels) {
    if (l.first == name) return "repeats the name " + std::string(name);
  }
  p.extras.edit().labels.emplace_back(std::string(name), std::string(value));
  return {};
}

// Stores the value in the policy; false (the policy untouched) when it cannot be used.
bool apply(PolicyValue kind, const std::string& text, CheckPolicy& p) {
  switch (kind) {
    case PolicyValue::Seconds: {
      // Whole seconds, the fraction dropped as for `interval`, at most INT32_MAX; nothing
      // below one second, since command limits count whole seconds.
      const std::optional<std::int64_t> ns = parseDurationNs(text);
      // Tested in nanoseconds, before the division: 999'999'999 ns is refused, 1'999'999'999 ns
      // gives 1 second.
      if (!ns || *ns < kNsPerSecond) return false;
      const std::int64_t seconds = *ns / kNsPerSecond;
      p.timeoutSec = seconds > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(seconds);
      return true;
    }
    case PolicyValue::Count: {
      const std::optional<std::int64_t> n = ini::parseInteger(text);
      if (!n || *n < 1) return false;
      // A count too large is lowered to the limit, not refused: 5'000'000'000 gives INT32_MAX.
      p.confirm = *n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(*n);
      return true;
    }
    case PolicyValue::Interval:
      // The floor of `interval` applies: a duration under 5 s gives 5.
      if (!parseDurationNs(text)) return false;
      p.retryInterval = intervalFromText(text);
      return true;
    case PolicyValue::Period: {
      const std::optional<std::int64_t> ns = parseDurationNs(text);
      // Anything above zero is taken, even under a second, since this period is kept in
      // nanoseconds.
      if (!ns || *ns <= 0) return false;
      p.renotifyNs = *ns;
      return true;
    }
    case PolicyValue::Ttl: {
      const std::optional<std::int64_t> ns = parseDurationNs(text);
      if (!ns || *ns < kNsPerSecond) return false;
      p.extras.edit().ttlNs = *ns;
      return true;
    }
    case PolicyValue::Status: {
      const std::optional<std::int64_t> n = ini::parseInteger(text);
      // 0 is allowed here, unlike for actionOn, whose range starts at 1.
      if (!n || *n < 0 || *n > 255) return false;
      p.extras.edit().ttlStatus = static_cast<std::int32_t>(*n);
      return true;
    }
    case PolicyValue::Secret:
      p.extras.edit().token = text;
      return true;
    case PolicyValue::Changes: {
      const std::optional<std::int64_t> n = ini::parseInteger(text);
      // A single change is refused as a threshold: 1 is a fault, 2 is the least that is stored.
      if (!n || *n < 2) return false;
      p.extras.edit().flap.changes = *n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(*n);
      return true;
    }
    case PolicyValue::Window: {
      const std::optional<std::int64_t> ns = parseDurationNs(text);
      if (!ns || *ns <= 0) return false;
      p.extras.edit().flap.windowNs = *ns;
      return true;
    }
    case PolicyValue::Names:
      // Every name is kept; whether it names a check is known only with the whole table.
      for (std::string_view rest = text; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trimmed(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        const std::vector<std::string>& have = p.extras->dependsOn;
        // Empty and repeated names are dropped without a fault: "a, b,,a" stores a and b. The
        // order of first appearance is kept.
        if (!name.empty() && std::find(have.begin(), have.end(), name) == have.end()) {
          p.extras.edit().dependsOn.emplace_back(name);
        }
      }
      return true;
    case PolicyValue::Labels:
      break;  // entry by entry, in readPolicy
    case PolicyValue::Command:  // read by readActionKeys
      break;
  }
  // Reached for Labels and Command, which are handled elsewhere. A Command key put in kPolicyKeys
  // would therefore be reported as a fault whatever its value.
  return false;
}

}  // namespace

// A document without a [config] section gives the default policy and no faults.
PolicyReading readPolicy(ini::Document& doc) {
  PolicyReading reading;
  ini::Section* s = doc.findSection("config");
  if (!s) return reading;
  for (const PolicyKey& key : kPolicyKeys) {
    std::optional<std::string> v = valueOf(doc, *s, key.name);
    if (!v) continue;
    if (key.value == PolicyValue::Labels) {
      // Views into *v, which stays alive for the whole loop. Each entry is judged alone, so in
      // "a=1,b,c=3" the entry b becomes a fault while a and c are stored.
      std::string_view rest = *v;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = trimmed(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (entry.empty()) continue;
        std::string why = addLabel(entry, reading.policy);
        if (!why.empty()) reading.faults.push_back({&key, std::string(entry), std::move(why)});
      }
      continue;
    }
    // The text can be moved into the fault because apply has finished with it. The empty reason
    // makes faultText print just what was expected.
    if (!apply(key.value, *v, reading.policy)) reading.faults.push_back({&key, std::move(*v), {}});
  }
  readActionKeys(doc, *s, reading);
  // Waits until the keys have been read, so the order of the change count and the window does not
  // matter. A window given without a count is left alone.
  if (reading.policy.extras->flap.changes > 0 && reading.policy.extras->flap.windowNs == 0) {
    reading.policy.extras.edit().flap.windowNs = kDefaultFlapWindowNs;
  }
  return reading;
}

std::string faultText(const PolicyFault& f) {
  // A label fault concerns one entry of a list, so it quotes that entry and its reason instead of
  // what the key as a whole expects.
  if (f.key->value == PolicyValue::Labels) return "entry \"" + f.value + "\" " + f.why;
  std::string text = "\"" + f.value + "\" is not " + std::string(f.key->expected);
  if (!f.why.empty()) text += " (" + f.why + ")";
  return text;
}

std::optional<std::string> notExecutable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts as the program.
  if (::stat(path.c_str(), &st) != 0) return sysErrorText(errno);
  // Comes before the access test because a directory can have execute permission too, and would
  // pass it.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "not executable";
  return std::nullopt;
}

std::optional<std::string> tokenExposure(const std::string& path, const CheckPolicy& policy) {
  if (policy.extras->token.empty()) return std::nullopt;
  struct stat st {};
  // Read permission for the group or for others is enough: mode 0640 is reported, 0600 is not. A
  // file that cannot be examined gives no warning.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char mode[8];
  // The mask drops the file type bits, so 0100640 prints as 0640. Four octal digits and the
  // terminator fit the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "holds a token that others can read (mode " + std::string(mode) + "); make it readable by its owner only";
}

CheckPolicy policyFromDocument(ini::Document& doc, const std::string& checkName) {
  PolicyReading reading = readPolicy(doc);
  for (const PolicyFault& f : reading.faults) {
    std::string line = "Check " + checkName + ": ";
    line.append(f.key->name).append(" ").append(faultText(f));
    // A bad label entry is left out while the others stay, so the line names that outcome; other
    // keys name the value used instead.
    if (f.key->value == PolicyValue::Labels) {
      line.append("; ").append(f.key->outcome);
    } else {
      line.append(", using ").append(f.key->fallback);
    }
    logLine(line);
  }
  // `policy` is a member of a local, which a return does not move by itself; without std::move it
  // would be copied.
  return std::move(reading.policy);
}

std::string dependencyFaultText(const DependencyFault& f) {
  std::string text = "\"" + f.name + "\" ";
  if (f.kind == DependencyFault::Kind::Unknown) return text + "names no check";
  text += "makes a cycle (";
  for (std::size_t k = 0; k < f.cycle.size(); ++k) {
    // The arrow goes between names only: a, b, a gives "makes a cycle (a -> b -> a)".
    if (k > 0) text += " -> ";
    text += f.cycle[k];
  }
  return text + ")";
}

// Call it once the table is complete: a name in dependsOn may belong to a check loaded later, and
// would otherwise be reported as unknown. applyDependencies finds the faults; this function only
// logs them.
void resolveTableDependencies(CheckTable& table) {
  for (const DependencyFault& f : applyDependencies(table)) {
    logLine("Check " + table.read(f.check).Name + ": dependsOn " + dependencyFaultText(f) +
            "; the check runs without it");
  }
}

}  // namespace korvo
