// The outbox's keys of section `main`.
#include "startup/outbox_keys.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "config/duration.hpp"

namespace korvo {

namespace {

// Turns the three outbox settings, kept as text, into limits, and separately into messages about
// unusable values. Both public functions judge a value through the same two helpers, so a value is
// reported exactly when the reading would not use it. The fallbacks named in the messages must
// stay in step with the defaults of OutboxLimits.
std::optional<std::int64_t> positiveMs(const std::string& text) {
  const std::optional<std::int64_t> ns = parseDurationNs(text);
  // Anything under one millisecond would be cut to 0 by the division below; 1,500,000 ns becomes
  // 1.
  if (!ns || *ns < 1'000'000) return std::nullopt;
  return *ns / 1'000'000;
}

std::optional<std::size_t> positiveCount(const std::string& text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "10x" stops early, "-1" and an overflowing number set an error
  // code, and 0 is refused.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

OutboxLimits outboxLimitsOf(const Settings& settings) {
  OutboxLimits limits;
  if (settings.notifyRetryFor.empty()) return limits;
  // An unusable duration gives 0 here, whereas the two values below fall back to their defaults.
  limits.retryForMs = positiveMs(settings.notifyRetryFor).value_or(0);
  if (!settings.notifyRetryWait.empty()) limits.firstWaitMs = positiveMs(settings.notifyRetryWait).value_or(limits.firstWaitMs);
  if (!settings.maxOutbox.empty()) limits.maxEntries = positiveCount(settings.maxOutbox).value_or(limits.maxEntries);
  return limits;
}

std::vector<OutboxProblem> outboxProblems(const Settings& settings) {
  std::vector<OutboxProblem> problems;
  if (!settings.notifyRetryFor.empty() && !positiveMs(settings.notifyRetryFor)) {
    problems.push_back({"notifyRetryFor", "notifyRetryFor \"" + settings.notifyRetryFor +
                                              "\" is not a duration of 1ms or more; failed notifications are not tried again"});
  }
  if (!settings.notifyRetryWait.empty() && !positiveMs(settings.notifyRetryWait)) {
    problems.push_back({"notifyRetryWait", "notifyRetryWait \"" + settings.notifyRetryWait +
                                               "\" is not a duration of 1ms or more; it becomes 30s"});
  }
  if (!settings.maxOutbox.empty() && !positiveCount(settings.maxOutbox)) {
    problems.push_back({"maxOutbox", "maxOutbox \"" + settings.maxOutbox + "\" is not a whole number of 1 or more; it becomes 10000"});
  }
  return problems;
}

}  // namespace korvo
