// The policy keys of a check file, with the rules and log lines of each.
#include "startup/check_policy_reader.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/duration.hpp"
#include "util/log.hpp"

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

void reject(const std::string& checkName, std::string_view key, const std::string& value,
            std::string_view what, std::string_view fallback) {
  logLine("Check " + checkName + ": " + std::string(key) + " \"" + value + "\" is not " + std::string(what) +
          ", using " + std::string(fallback));
}

// Whole seconds, the fraction dropped as for `interval`, at most INT32_MAX;
// nullopt below one second, since command limits count whole seconds.
std::optional<std::int32_t> timeoutSeconds(const std::string& text) {
  const std::optional<std::int64_t> ns = parseDurationNs(text);
  if (!ns || *ns < kNsPerSecond) return std::nullopt;
  const std::int64_t seconds = *ns / kNsPerSecond;
  return seconds > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(seconds);
}

std::optional<std::int32_t> confirmCount(const std::string& text) {
  const std::optional<std::int64_t> n = ini::parseInteger(text);
  if (!n || *n < 1) return std::nullopt;
  return *n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(*n);
}

}  // namespace

CheckPolicy policyFromDocument(ini::Document& doc, const std::string& checkName) {
  CheckPolicy p;
  ini::Section* s = doc.findSection("config");
  if (!s) return p;
  if (auto v = valueOf(doc, *s, "timeout")) {
    if (auto t = timeoutSeconds(*v)) {
      p.timeoutSec = *t;
    } else {
      reject(checkName, "timeout", *v, "a duration of at least 1s", "execTimeoutSec");
    }
  }
  if (auto v = valueOf(doc, *s, "confirm")) {
    if (auto n = confirmCount(*v)) {
      p.confirm = *n;
    } else {
      reject(checkName, "confirm", *v, "a whole number of at least 1", "1");
    }
  }
  if (auto v = valueOf(doc, *s, "retryInterval")) {
    // The floor of `interval` applies: a duration under 5 s gives 5.
    if (parseDurationNs(*v)) {
      p.retryInterval = intervalFromText(*v);
    } else {
      reject(checkName, "retryInterval", *v, "a duration", "interval");
    }
  }
  if (auto v = valueOf(doc, *s, "renotify")) {
    const std::optional<std::int64_t> ns = parseDurationNs(*v);
    if (ns && *ns > 0) {
      p.renotifyNs = *ns;
    } else {
      reject(checkName, "renotify", *v, "a positive duration", "no reminders");
    }
  }
  return p;
}

}  // namespace korvo
