// The outbox's keys of section `main`: notifyRetryFor, notifyRetryWait and maxOutbox, read
// into the outbox's limits, and what --check-config says of values that cannot be used.
#pragma once

#include <string>
#include <vector>

#include "core/outbox.hpp"
#include "core/settings.hpp"

namespace korvo {

// notifyRetryFor absent or not a positive duration: no outbox. A notifyRetryWait that is not
// a positive duration stays 30s, a maxOutbox that is not a positive whole number 10000.
OutboxLimits outboxLimitsOf(const Settings& settings);

struct OutboxProblem {
  const char* key;
  std::string text;
};
std::vector<OutboxProblem> outboxProblems(const Settings& settings);

}  // namespace korvo
