// Reading the policy keys of a check file: values, floors, and the line a
// value that cannot be used leaves in the log.
#include "startup/check_policy_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "startup/check_loader.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

using Lines = std::vector<std::string>;
// Runs policyFromDocument over a table of small check files and compares both the policy and the
// captured log lines, then loads several files at once to see that records and policies stay in
// step. A key that cannot be used never fails the read: it falls back to a default and leaves one
// line in the log. StderrCapture has to exist before the call whose lines are wanted. Reminder
// times are in nanoseconds, the other times in whole seconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// One text and the policy it must give. A 0 in timeoutSec, retryInterval or renotifyNs stands for
// the fallback the log lines name: execTimeoutSec, interval and no reminders. For confirm the
// fallback is 1.
struct Case {
  const char* keys;  // lines after "[config]\nname = web\n"
  std::int32_t timeoutSec;
  std::int32_t confirm;
  std::int32_t retryInterval;
  // One hour is 3.6e12 ns, which does not fit 32 bits.
  std::int64_t renotifyNs;
  Lines log;
};

TEST(CheckPolicyReader, ReadsTheKeysAndLogsWhatItCannotUse) {
  // A missing key and an empty one are alike and log nothing. Fractions of a second are cut, so
  // 1.9s gives 1, while 500ms would give 0 and is refused. A retryInterval of 2s is raised to the
  // floor of 5 without a line; only text that is no duration is logged.
  const std::vector<Case> cases = {
      {"", 0, 1, 0, 0, {}},
      {"timeout =\nconfirm =\nretryInterval =\nrenotify =\n", 0, 1, 0, 0, {}},
      {"confirm = 3\nretryInterval = 10s\nrenotify = 1h\n", 0, 3, 10, 3600 * kSecond, {}},
      {"timeout = 30s\n", 30, 1, 0, 0, {}},
      {"timeout = 1.9s\n", 1, 1, 0, 0, {}},
      {"timeout = 2m\nrenotify = 6s\n", 120, 1, 0, 6 * kSecond, {}},
      {"timeout = 500ms\n", 0, 1, 0, 0,
       {"Check web: timeout \"500ms\" is not a duration of at least 1s, using execTimeoutSec"}},
      {"timeout = 0\n", 0, 1, 0, 0,
       {"Check web: timeout \"0\" is not a duration of at least 1s, using execTimeoutSec"}},
      {"timeout = -5s\n", 0, 1, 0, 0,
       {"Check web: timeout \"-5s\" is not a duration of at least 1s, using execTimeoutSec"}},
      {"timeout = 30\n", 0, 1, 0, 0,
       {"Check web: timeout \"30\" is not a duration of at least 1s, using execTimeoutSec"}},
      {"confirm = 0\n", 0, 1, 0, 0, {"Check web: confirm \"0\" is not a whole number of at least 1, using 1"}},
      {"confirm = -2\n", 0, 1, 0, 0, {"Check web: confirm \"-2\" is not a whole number of at least 1, using 1"}},
      {"confirm = three\n", 0, 1, 0, 0,
       {"Check web: confirm \"three\" is not a whole number of at least 1, using 1"}},
      {"confirm = 1\n", 0, 1, 0, 0, {}},
      {"retryInterval = 2s\n", 0, 1, 5, 0, {}},
      {"retryInterval = soon\n", 0, 1, 0, 0, {"Check web: retryInterval \"soon\" is not a duration, using interval"}},
      {"renotify = 0\n", 0, 1, 0, 0, {"Check web: renotify \"0\" is not a positive duration, using no reminders"}},
      {"renotify = -1h\n", 0, 1, 0, 0,
       {"Check web: renotify \"-1h\" is not a positive duration, using no reminders"}},
      {"interval = 1m\nrenotify = %(interval)s\n", 0, 1, 0, 60 * kSecond, {}},
      {"confirm = 0\nrenotify = x\n", 0, 1, 0, 0,
       {"Check web: confirm \"0\" is not a whole number of at least 1, using 1",
        "Check web: renotify \"x\" is not a positive duration, using no reminders"}},
  };
  for (const Case& c : cases) {
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\n") + c.keys, ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    // Made anew for each case and after the parse, so it holds only the lines of the policy read
    // below.
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    // The whole list is compared, so an extra line fails too, and with two bad keys the confirm
    // line must come before the renotify line.
    EXPECT_EQ(log.lines(), c.log) << c.keys;
    EXPECT_EQ(p.timeoutSec, c.timeoutSec) << c.keys;
    EXPECT_EQ(p.confirm, c.confirm) << c.keys;
    EXPECT_EQ(p.retryInterval, c.retryInterval) << c.keys;
    EXPECT_EQ(p.renotifyNs, c.renotifyNs) << c.keys;
  }
}

TEST(CheckPolicyReader, PoliciesSitBesideRecordsWhoseJsonStaysTheSame) {
  // Two checks alike but for the policy keys, and a file that fails between
  // them: the records encode alike and each policy sits at its record's index.
  testing::ScratchDir dir;
  const std::string plain = "[config]\nname = web\ninterval = 1m\nnotify = mail\n";
  testing::writeFile(dir / "a.ini", plain);
  // The section header is not closed, so this file gives neither a record nor a policy, and
  // loading goes on with the next one.
  testing::writeFile(dir / "b.ini", "[config\n");
  testing::writeFile(dir / "c.ini", plain + "timeout = 5s\nconfirm = 3\nretryInterval = 10s\nrenotify = 1h\n");
  std::vector<config> table;
  std::vector<CheckPolicy> policies;
  testing::StderrCapture log;
  loadCheckFiles({dir / "a.ini", dir / "b.ini", dir / "c.ini"}, table, std::nullopt, &policies);
  ASSERT_EQ(table.size(), 2u);
  // Three files leave two entries in each list: the policy of c.ini sits at index 1, not 2.
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(encodeRecord(table[0]), encodeRecord(table[1]));
  EXPECT_EQ(policies[0].confirm, 1);
  EXPECT_EQ(policies[0].timeoutSec, 0);
  EXPECT_EQ(policies[1].confirm, 3);
  EXPECT_EQ(policies[1].timeoutSec, 5);
  EXPECT_EQ(policies[1].retryInterval, 10);
  const Lines lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Loaded config file: " + (dir / "a.ini"));
  EXPECT_EQ(lines.back(), "Loaded config file: " + (dir / "c.ini"));  // and no policy line
}

}  // namespace
}  // namespace korvo
