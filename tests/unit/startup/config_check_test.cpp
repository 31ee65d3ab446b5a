// The nearest known key of the configuration check.
#include "startup/config_check.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Checks editDistance, which counts the single-character edits between two words, and nearestKey,
// which offers the closest known key or nothing. Letter case counts as an edit, and two swapped
// letters count as two: notfiy to notify is 2.
TEST(ConfigCheck, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t d;
  } cases[] = {{"", "", 0}, {"interval", "interval", 0}, {"intervall", "interval", 1}, {"", "abc", 3},
               {"Interval", "interval", 1}, {"kitten", "sitting", 3}, {"notfiy", "notify", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.d) << c.a << " " << c.b;
    // The distance must not depend on which word comes first.
    EXPECT_EQ(editDistance(c.b, c.a), c.d) << c.b << " " << c.a;
  }
}

TEST(ConfigCheck, NearestKnownKey) {
  struct Case {
    const char* key;
    const char* nearest;  // "" for none
  } cases[] = {{"intervall", "interval"}, {"Plugin", "plugin"},           {"notfy", "notify"},
               {"retryIntervall", "retryInterval"}, {"renotfy", "renotify"}, {"colour", ""},
               {"warningTreshold", "warningThreshold"}, {"x", ""}};
  for (const Case& c : cases) {
    // No key near enough gives an empty optional, compared here as "".
    const auto near = nearestKey(c.key, knownCheckKeys());
    EXPECT_EQ(near.value_or(""), c.nearest) << c.key;
  }
  // Three missing letters at the end are still near enough for a suggestion.
  EXPECT_EQ(nearestKey("execTimeout", knownMainKeys()).value_or(""), "execTimeoutSec");
  EXPECT_EQ(nearestKey("statefile", knownMainKeys()).value_or(""), "stateFile");
  EXPECT_EQ(nearestKey("metricPath", knownMainKeys()).value_or(""), "metricsPath");
}

}  // namespace
}  // namespace korvo
