// The policy keys of a check file (timeout, confirm, retryInterval, renotify, labels, dependsOn,
// flapChanges, flapWindow): the one rule of
// each key's value and the words that both the loader's log line and --check-config's finding use
// for a value that cannot be used. Never touches the record or its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.hpp"
#include "core/check_policy.hpp"
#include "core/check_table.hpp"
#include "core/dependencies.hpp"

namespace korvo {

// How a policy key's value is read.
enum class PolicyValue {
  Seconds,   // a duration of at least 1s, in whole seconds (timeout)
  Count,     // a whole number of at least 1 (confirm)
  Interval,  // a duration with the floor of `interval` (retryInterval)
  Period,    // a positive duration in nanoseconds (renotify)
  Labels,    // NAME=VALUE entries separated by commas, each judged alone (labels)
  Command,   // a shell command line whose first word is an executable (action, hook): an error
  Ttl,       // a duration of at least 1s in nanoseconds (ttl)
  Status,    // a whole number from 0 to 255 (ttlStatus)
  Secret,    // any text, never logged (token)
  Names,     // check names separated by commas (dependsOn); whether they name checks needs the table
  Changes,   // a whole number of at least 2 (flapChanges)
  Window,    // a positive duration in nanoseconds (flapWindow)
};

struct PolicyKey {
  std::string_view name;
  PolicyValue value;
  std::string_view expected;  // what a value that cannot be used is not
  std::string_view fallback;  // what applies instead, in the loader's words
  std::string_view outcome;   // the same in --check-config's words; an Interval key is reported
                              // there by interval's own rule, as `interval` is
};

// In the order the keys are read (and logged, and reported).
inline constexpr PolicyKey kPolicyKeys[] = {
    {"timeout", PolicyValue::Seconds, "a duration of at least 1s", "execTimeoutSec", "execTimeoutSec applies"},
    {"confirm", PolicyValue::Count, "a whole number of at least 1", "1", "it becomes 1"},
    {"retryInterval", PolicyValue::Interval, "a duration", "interval", ""},
    {"renotify", PolicyValue::Period, "a positive duration", "no reminders", "no reminders are sent"},
    {"labels", PolicyValue::Labels, "", "", "the check runs without it"},
    {"ttl", PolicyValue::Ttl, "a duration of at least 1s", "no ttl", "the check has no ttl"},
    {"ttlStatus", PolicyValue::Status, "a whole number from 0 to 255", "2", "it becomes 2"},
    {"token", PolicyValue::Secret, "", "", ""},
    {"dependsOn", PolicyValue::Names, "", "", "the check runs without it"},
    {"flapChanges", PolicyValue::Changes, "a whole number of at least 2", "no flapping rule", "the check never flaps"},
    {"flapWindow", PolicyValue::Window, "a positive duration", "10m", "it becomes 10m"},
};

// The window of a flapping rule whose check file gives flapChanges alone.
inline constexpr std::int64_t kDefaultFlapWindowNs = 600'000'000'000;

// A policy value that cannot be used; the policy keeps the key's default. A
// labels entry that cannot be used is left out, the others are kept.
struct PolicyFault {
  const PolicyKey* key;
  std::string value;  // references expanded; for labels, the one entry
  std::string why;    // for labels, what is wrong with the entry ("is not NAME=VALUE"); for a
                      // command, what its first word is ("ps: not found in PATH")
};

// The text of a fault after the key's name, the same for the log and
// --check-config: `"VALUE" is not EXPECTED` or `entry "E" WHY`.
std::string faultText(const PolicyFault& f);

struct PolicyReading {
  CheckPolicy policy;
  std::vector<PolicyFault> faults;  // in key order
};

// An executable regular file at `path`, or why not (the rule for plugins, notifiers, actions
// and hooks).
std::optional<std::string> notExecutable(const std::string& path);

// Why the check file at `path` should not hold the policy's token: others than its owner can
// read it. nullopt when the policy has no token or the file is private.
std::optional<std::string> tokenExposure(const std::string& path, const CheckPolicy& policy);

// Reads the policy keys of section [config]. Absent or empty keys keep the defaults silently.
// Never logs, and adds no key or section to the document.
PolicyReading readPolicy(ini::Document& doc);

// The loader's reading: readPolicy, with each fault logged as
// `Check NAME: KEY "VALUE" is not EXPECTED, using FALLBACK`, or for a labels
// entry `Check NAME: labels entry "E" WHY; the check runs without it`.
CheckPolicy policyFromDocument(ini::Document& doc, const std::string& checkName);

// The text of a dependsOn name that cannot be used, after "dependsOn ", the same for the log and
// --check-config: `"NAME" names no check` or `"NAME" makes a cycle (A -> B -> A)`.
std::string dependencyFaultText(const DependencyFault& f);

// Resolves the table's dependencies (core/dependencies.hpp) and logs each name left out as
// `Check NAME: dependsOn TEXT; the check runs without it`. For the start-up and the reload.
void resolveTableDependencies(CheckTable& table);

}  // namespace korvo
