// The policy keys of a check file, with the rule of each.
#include "startup/check_policy_reader.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "config/duration.hpp"
#include "startup/action_keys.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The key's expanded text, or nullopt when the key is absent or empty.
std::optional<std::string> valueOf(ini::Document& doc, ini::Section& s, std::string_view key) {
  ini::Key* k = s.find(key);
  if (!k) return std::nullopt;
  std::string v = doc.text(s, *k);
  if (v.empty()) return std::nullopt;
  return v;
}

// Stores the value in the policy; false (the policy untouched) when it cannot be used.
bool apply(PolicyValue kind, const std::string& text, CheckPolicy& p) {
  switch (kind) {
    case PolicyValue::Seconds: {
      // Whole seconds, the fraction dropped as for `interval`, at most INT32_MAX; nothing
      // below one second, since command limits count whole seconds.
      const std::optional<std::int64_t> ns = parseDurationNs(text);
      if (!ns || *ns < kNsPerSecond) return false;
      const std::int64_t seconds = *ns / kNsPerSecond;
      p.timeoutSec = seconds > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(seconds);
      return true;
    }
    case PolicyValue::Count: {
      const std::optional<std::int64_t> n = ini::parseInteger(text);
      if (!n || *n < 1) return false;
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
      if (!ns || *ns <= 0) return false;
      p.renotifyNs = *ns;
      return true;
    }
    case PolicyValue::Command:  // read by readActionKeys
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> notExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "not executable";
  return std::nullopt;
}

PolicyReading readPolicy(ini::Document& doc) {
  PolicyReading reading;
  ini::Section* s = doc.findSection("config");
  if (!s) return reading;
  for (const PolicyKey& key : kPolicyKeys) {
    std::optional<std::string> v = valueOf(doc, *s, key.name);
    if (v && !apply(key.value, *v, reading.policy)) reading.faults.push_back({&key, std::move(*v), {}});
  }
  readActionKeys(doc, *s, reading);
  return reading;
}

CheckPolicy policyFromDocument(ini::Document& doc, const std::string& checkName) {
  PolicyReading reading = readPolicy(doc);
  for (const PolicyFault& f : reading.faults) {
    std::string line = "Check " + checkName + ": ";
    line.append(f.key->name).append(" \"").append(f.value).append("\" is not ").append(f.key->expected);
    if (!f.why.empty()) line.append(" (").append(f.why).append(")");
    line.append(", using ").append(f.key->fallback);
    logLine(line);
  }
  return std::move(reading.policy);
}

}  // namespace korvo
