// The action and hook keys of a check file (action, actionOn, actionAfter, actionGrace,
// actionLimit, actionWindow, hook): the rule of each key's value, read as part of the policy
// keys (check_policy_reader), so the loader and --check-config judge them alike.
#pragma once

#include <optional>
#include <string>

#include "config/ini.hpp"
#include "startup/check_policy_reader.hpp"

namespace korvo {

// In the order the keys are read (and logged, and reported).
inline constexpr PolicyKey kActionKeys[] = {
    {"action", PolicyValue::Command, "a command line whose first word is an executable", "no action",
     "no action runs"},
    {"actionOn", PolicyValue::Count, "a status from 1 to 255", "2", "it becomes 2"},
    {"actionAfter", PolicyValue::Count, "a whole number of at least 1", "1", "it becomes 1"},
    {"actionGrace", PolicyValue::Seconds, "a duration of at least 1s", "the interval", "the interval applies"},
    {"actionLimit", PolicyValue::Count, "a whole number of at least 1", "no limit", "actions are not limited"},
    {"actionWindow", PolicyValue::Period, "a duration of at least 1s", "1h", "it becomes 1h"},
    {"hook", PolicyValue::Command, "a command line whose first word is an executable", "no hook",
     "no hook runs"},
};

// Why the first word of a shell command line does not name an executable: a word with a "/" is
// a path, any other is looked up in `searchPath` (PATH's form). Nothing when it does.
std::optional<std::string> commandNotExecutable(const std::string& line, const std::string& searchPath);

// Reads the keys of kActionKeys from section `s` into reading.policy.actions (which holds a
// policy only when one of them is given), each fault added
// to reading.faults; absent or empty keys keep the defaults. Commands are looked up in the
// daemon's PATH. Never logs.
void readActionKeys(ini::Document& doc, ini::Section& s, PolicyReading& reading);

}  // namespace korvo
