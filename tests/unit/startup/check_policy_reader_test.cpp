// Reading the policy keys of a check file: values, floors, and the line a
// value that cannot be used leaves in the log.
#include "startup/check_policy_reader.hpp"
#include "startup/action_keys.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "startup/check_loader.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

using Lines = std::vector<std::string>;
// Nanoseconds, held in 64 bits so that products such as 3600 * kSecond are computed in 64 bits
// too: 3 s already exceeds the largest int32 value, 2,147,483,647.
constexpr std::int64_t kSecond = 1'000'000'000;

// One row: the keys of a check file, the policy fields they must give, and the exact log lines. A
// 0 in timeoutSec, retryInterval or renotifyNs means that the file sets none, so that
// execTimeoutSec, the interval or no reminders apply; confirm has 1 as its default instead.
struct Case {
  const char* keys;  // lines after "[config]\nname = web\n"
  std::int32_t timeoutSec;
  std::int32_t confirm;
  std::int32_t retryInterval;
  std::int64_t renotifyNs;
  Lines log;
};

TEST(CheckPolicyReader, ReadsTheKeysAndLogsWhatItCannotUse) {
  // An empty value counts as a missing key and logs nothing, while an unusable one gives the same
  // default plus a line. Durations need a unit, so "30" is refused, and fractions of a second are
  // cut off: 1.9s gives 1. A retryInterval of 2s is a valid duration below the floor, so it
  // becomes 5 without a line. The row with %(interval)s shows that a reference to another key is
  // resolved before the duration is read.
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
    // The keys follow the name inside [config], so a row must not open a section of its own. The
    // std::string is needed because two C strings cannot be joined with +.
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\n") + c.keys, ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    // Capturing starts just before the policy is read, so the lines compared below are those of
    // policyFromDocument alone.
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    // The whole list is compared, so an extra line fails a row as surely as a missing one, and the
    // order of the lines counts.
    EXPECT_EQ(log.lines(), c.log) << c.keys;
    EXPECT_EQ(p.timeoutSec, c.timeoutSec) << c.keys;
    EXPECT_EQ(p.confirm, c.confirm) << c.keys;
    EXPECT_EQ(p.retryInterval, c.retryInterval) << c.keys;
    EXPECT_EQ(p.renotifyNs, c.renotifyNs) << c.keys;
  }
}

TEST(CheckPolicyReader, ReadsThePassiveKeysWithoutLoggingTheToken) {
  struct PassiveCase {
    const char* keys;
    std::int64_t ttlNs;
    std::int32_t ttlStatus;
    std::string token;
    Lines log;
  };
  // Without a ttl key ttlNs is 0, and ttlStatus is 2 unless a usable key sets it. A status of 0 is
  // accepted although it equals no default, and 256 is just past the upper end. The row with a
  // token expects no line at all, which is what keeps the token out of the log.
  const std::vector<PassiveCase> cases = {
      {"", 0, 2, "", {}},
      {"ttl = 26h\n", 26 * 3600 * kSecond, 2, "", {}},
      {"ttl = 90s\nttlStatus = 1\ntoken = abc def\n", 90 * kSecond, 1, "abc def", {}},
      {"ttl = 0.5s\n", 0, 2, "", {"Check web: ttl \"0.5s\" is not a duration of at least 1s, using no ttl"}},
      {"ttl = soon\nttlStatus = 256\n", 0, 2, "",
       {"Check web: ttl \"soon\" is not a duration of at least 1s, using no ttl",
        "Check web: ttlStatus \"256\" is not a whole number from 0 to 255, using 2"}},
      {"ttlStatus = 0\n", 0, 0, "", {}},
  };
  for (const PassiveCase& c : cases) {
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\n") + c.keys, ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    EXPECT_EQ(log.lines(), c.log) << c.keys;
    // The extras are read through -> even for the row without keys, where the defaults must come
    // back.
    EXPECT_EQ(p.extras->ttlNs, c.ttlNs) << c.keys;
    EXPECT_EQ(p.extras->ttlStatus, c.ttlStatus) << c.keys;
    EXPECT_EQ(p.extras->token, c.token) << c.keys;
  }
}

struct ActionCase {
  const char* keys;
  ActionPolicy want;  // the keys' fields only
  Lines log;
};

// Builds the expected policy with every key field given, so that a row states its defaults too.
// The units differ: grace is in seconds, the window in milliseconds.
ActionPolicy actionKeys(std::string action, std::int32_t on, std::int32_t after, std::int32_t grace,
                        std::int32_t limit, std::int64_t windowMs, std::string hook) {
  ActionPolicy p;
  p.action = std::move(action);
  p.actionOn = on;
  p.actionAfter = after;
  p.graceSec = grace;
  p.limit = limit;
  p.windowMs = windowMs;
  p.hook = std::move(hook);
  return p;
}

TEST(CheckPolicyReader, ReadsTheActionKeysAndLogsWhatItCannotUse) {
  // The default window in milliseconds, 3,600,000; rows that set no actionWindow expect it.
  const std::int64_t hour = 3600 * 1000;
  const ActionPolicy none;
  // Grace is cut to whole seconds while the window keeps its milliseconds: 1.5s gives 1, but 2.5s
  // gives 2500. Only the first word of a command line must be an executable, by path or by search,
  // and a refused command leaves the policy without it. Each bad key is logged and replaced by its
  // own default, independently of the others, so three bad keys give three lines.
  const std::vector<ActionCase> cases = {
      {"", none, {}},
      {"action =\nhook =\nactionOn =\n", none, {}},
      {"action = systemctl restart web\n", actionKeys("systemctl restart web", 2, 1, 0, 0, hour, ""), {}},
      {"action = /bin/sh -c 'kill -HUP 1'\nactionOn = 1\nactionAfter = 3\nactionGrace = 1m30s\n"
       "actionLimit = 3\nactionWindow = 10m\nhook = ps -ef\n",
       actionKeys("/bin/sh -c 'kill -HUP 1'", 1, 3, 90, 3, 600 * 1000, "ps -ef"), {}},
      {"actionGrace = 1.5s\nactionWindow = 2.5s\n", actionKeys("", 2, 1, 1, 0, 2500, ""), {}},
      {"action = no-such-tool-here x\n", none,
       {"Check web: action \"no-such-tool-here x\" is not a command line whose first word is an executable "
        "(no-such-tool-here: not found in PATH), using no action"}},
      {"hook = /etc/passwd\n", none,
       {"Check web: hook \"/etc/passwd\" is not a command line whose first word is an executable "
        "(/etc/passwd: not executable), using no hook"}},
      {"hook = /nonexistent/ps\n", none,
       {"Check web: hook \"/nonexistent/ps\" is not a command line whose first word is an executable "
        "(/nonexistent/ps: no such file or directory), using no hook"}},
      {"actionOn = 0\nactionAfter = -1\nactionLimit = none\n", none,
       {"Check web: actionOn \"0\" is not a status from 1 to 255, using 2",
        "Check web: actionAfter \"-1\" is not a whole number of at least 1, using 1",
        "Check web: actionLimit \"none\" is not a whole number of at least 1, using no limit"}},
      {"actionOn = 256\nactionGrace = 500ms\nactionWindow = 0\n", none,
       {"Check web: actionOn \"256\" is not a status from 1 to 255, using 2",
        "Check web: actionGrace \"500ms\" is not a duration of at least 1s, using the interval",
        "Check web: actionWindow \"0\" is not a duration of at least 1s, using 1h"}},
  };
  for (const ActionCase& c : cases) {
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\n") + c.keys, ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    EXPECT_EQ(log.lines(), c.log) << c.keys;
    // Rows that log a refusal want a policy equal to the default one, so this also proves that no
    // refused value was kept.
    EXPECT_TRUE(p.actions->sameKeys(c.want)) << c.keys;
  }
}

// Keys with an empty value count as absent, so the first row holds nothing even though action and
// hook are written. A lone actionOn = 1 is enough to hold a policy, with no command beside it.
TEST(CheckPolicyReader, OnlyAFileWithAnActionKeyHoldsAnActionPolicy) {
  for (const auto& [keys, holds] : std::vector<std::pair<std::string, bool>>{
           {"confirm = 3\naction =\nhook =\n", false}, {"actionOn = 1\n", true}, {"hook = ps\n", true}}) {
    ini::LoadResult r = ini::parse("[config]\nname = web\n" + keys, ini::Mode::Multi);
    ASSERT_TRUE(r);
    EXPECT_EQ(readPolicy(*r).policy.actions.holds(), holds) << keys;
  }
}

// The first row has only keys whose values sit in the policy itself, the second only empty ones,
// and the third only values that are refused. From the fourth row on, one usable key at a time
// must be enough, even a ttlStatus without a ttl.
TEST(CheckPolicyReader, OnlyAFileWithALabelTtlTokenDependencyOrFlappingKeyHoldsTheExtras) {
  // Keys that are empty or cannot be used leave the check as small as one without them.
  for (const auto& [keys, holds] : std::vector<std::pair<std::string, bool>>{
           {"confirm = 3\ntimeout = 5s\nrenotify = 1h\nretryInterval = 10s\n", false},
           {"labels =\ndependsOn = ,\ntoken =\n", false},
           {"labels = =x, 9a=b\nttl = 500ms\nttlStatus = 300\nflapChanges = 1\nflapWindow = 0\n", false},
           {"labels = team=ops\n", true},
           {"ttl = 1m\n", true},
           {"ttlStatus = 1\n", true},
           {"token = s3cret\n", true},
           {"dependsOn = uplink\n", true},
           {"flapChanges = 3\n", true},
           {"flapWindow = 5m\n", true}}) {
    ini::LoadResult r = ini::parse("[config]\nname = web\n" + keys, ini::Mode::Multi);
    ASSERT_TRUE(r);
    // Keeps any lines about the refused values of the third row out of the test output; they are
    // not compared here.
    testing::StderrCapture log;
    EXPECT_EQ(readPolicy(*r).policy.extras.holds(), holds) << keys;
  }
}

TEST(CheckPolicyReader, FindsACommandsFirstWordInTheSearchPath) {
  // std::nullopt means that the command can be run; otherwise the text is the reason, as the log
  // lines for action and hook show it in brackets. Blanks before the first word are skipped, and
  // an empty line has a reason of its own.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"sh -c 'exit 0'", std::nullopt},
      {"  \tsh", std::nullopt},
      {"/bin/sh", std::nullopt},
      {"nope", "nope: not found in PATH"},
      {"", "no command"},
      {"korvo-folder", "korvo-folder: not a regular file"},  // a folder in the second entry
  };
  const std::string dir = ::testing::TempDir() + "/korvo-search";
  // Does not fail when the folder is left from an earlier run, so the test can be repeated.
  std::filesystem::create_directories(dir + "/korvo-folder");
  for (const auto& [line, want] : cases) {
    // The search path is passed in, which keeps the result independent of the PATH of the test
    // run. With /bin last, finding sh means going on past a missing folder and past one that lacks
    // it.
    EXPECT_EQ(commandNotExecutable(line, "/nonexistent:" + dir + ":/bin"), want) << line;
  }
}

// One row: the value of the labels key alone, the labels kept in their written order, and one log
// line for each refused entry.
struct LabelsCase {
  const char* value;
  std::vector<CheckLabel> labels;
  Lines log;
};

TEST(CheckPolicyReader, LabelsKeepTheGoodEntriesAndLogEachBadOne) {
  const std::string tail = "; the check runs without it";
  // An entry is split at its first "=", so the value of url keeps the "=" of its query. Blanks
  // around name and value go, those inside a value stay, and empty entries between commas are
  // skipped without a line. Names are compared by case, so Check passes where check is refused.
  // One leading underscore is allowed, two are not, and of two entries with the same name the
  // first stays.
  const std::vector<LabelsCase> cases = {
      {"severity=page, team=ops", {{"severity", "page"}, {"team", "ops"}}, {}},
      {" severity = page ,,team=ops east, ", {{"severity", "page"}, {"team", "ops east"}}, {}},
      {"_x=1,Ab9=2", {{"_x", "1"}, {"Ab9", "2"}}, {}},
      {"url=http://a/?b=c", {{"url", "http://a/?b=c"}}, {}},
      {"team-x=ops, severity=page",
       {{"severity", "page"}},
       {"Check web: labels entry \"team-x=ops\" has a name that is not a label name (letters, digits and _, "
        "not first a digit)" + tail}},
      {"9lives=1", {}, {"Check web: labels entry \"9lives=1\" has a name that is not a label name (letters, "
                        "digits and _, not first a digit)" + tail}},
      {"page", {}, {"Check web: labels entry \"page\" is not NAME=VALUE" + tail}},
      {"team=, =ops", {}, {"Check web: labels entry \"team=\" is not NAME=VALUE" + tail,
                           "Check web: labels entry \"=ops\" is not NAME=VALUE" + tail}},
      {"__name__=x", {}, {"Check web: labels entry \"__name__=x\" has a name beginning with __, which "
                          "Prometheus keeps for itself" + tail}},
      {"check=a,file=b,label=c,unit=d,bound=e,reason=g,Check=f",
       {{"Check", "f"}},
       {"Check web: labels entry \"check=a\" has a name the daemon's series use themselves" + tail,
        "Check web: labels entry \"file=b\" has a name the daemon's series use themselves" + tail,
        "Check web: labels entry \"label=c\" has a name the daemon's series use themselves" + tail,
        "Check web: labels entry \"unit=d\" has a name the daemon's series use themselves" + tail,
        "Check web: labels entry \"bound=e\" has a name the daemon's series use themselves" + tail,
        "Check web: labels entry \"reason=g\" has a name the daemon's series use themselves" + tail}},
      {"team=a, team=b", {{"team", "a"}}, {"Check web: labels entry \"team=b\" repeats the name team" + tail}},
  };
  for (const LabelsCase& c : cases) {
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\nlabels = ") + c.value + "\n", ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    EXPECT_EQ(log.lines(), c.log) << c.value;
    // Compared as an ordered list, so a bad entry must neither remove nor move the good ones
    // around it.
    EXPECT_EQ(p.extras->labels, c.labels) << c.value;
  }
}

// One row: the keys, the dependency names as written in the file, not yet matched with any check,
// and the flapping rule as its number of changes and its window in nanoseconds.
struct DependencyKeysCase {
  const char* keys;
  std::vector<std::string> dependsOn;
  FlapRule flap;
  Lines log;
};

TEST(CheckPolicyReader, ReadsDependenciesAndTheFlappingRule) {
  constexpr std::int64_t kMinute = 60 * kSecond;
  // A name listed twice is kept once, at its first place. A refused flapChanges gives 0 changes
  // but leaves a valid window alone, so 1 with 1m gives {0, 1 minute}. A refused window falls back
  // to 10m and the rule stays on.
  const std::vector<DependencyKeysCase> cases = {
      {"", {}, {}, {}},
      {"dependsOn =\nflapChanges =\nflapWindow =\n", {}, {}, {}},
      {"dependsOn = uplink\n", {"uplink"}, {}, {}},
      {"dependsOn = uplink , router,,uplink, \n", {"uplink", "router"}, {}, {}},
      {"flapChanges = 4\nflapWindow = 10m\n", {}, {4, 10 * kMinute}, {}},
      {"flapChanges = 5\n", {}, {5, 10 * kMinute}, {}},
      {"flapWindow = 10m\n", {}, {0, 10 * kMinute}, {}},
      {"flapChanges = 1\nflapWindow = 1m\n", {}, {0, kMinute},
       {"Check web: flapChanges \"1\" is not a whole number of at least 2, using no flapping rule"}},
      {"flapChanges = often\n", {}, {},
       {"Check web: flapChanges \"often\" is not a whole number of at least 2, using no flapping rule"}},
      {"flapChanges = 3\nflapWindow = 0\n", {}, {3, 10 * kMinute},
       {"Check web: flapWindow \"0\" is not a positive duration, using 10m"}},
  };
  for (const DependencyKeysCase& c : cases) {
    ini::LoadResult r = ini::parse(std::string("[config]\nname = web\n") + c.keys, ini::Mode::Multi);
    ASSERT_TRUE(r) << r.error().message();
    testing::StderrCapture log;
    const CheckPolicy p = policyFromDocument(*r, "web");
    EXPECT_EQ(log.lines(), c.log) << c.keys;
    EXPECT_EQ(p.extras->dependsOn, c.dependsOn) << c.keys;
    EXPECT_EQ(p.extras->flap.changes, c.flap.changes) << c.keys;
    EXPECT_EQ(p.extras->flap.windowNs, c.flap.windowNs) << c.keys;
    // The number of changes alone decides whether the rule is on: a window without flapChanges
    // leaves it off.
    EXPECT_EQ(p.extras->flap.on(), c.flap.changes > 0) << c.keys;
  }
}

// Matching names with checks needs the whole table, so it is a step of its own after the last
// append: a names b before b has been added.
TEST(CheckPolicyReader, TheTableLogsEachDependencyItCannotUse) {
  CheckTable table;
  // Appends a check with nothing but a name and its dependencies. edit() gives access to extras
  // that can be changed, where the other tests only read them through ->.
  const auto add = [&](std::string name, std::vector<std::string> dependsOn) {
    config c;
    c.Name = std::move(name);
    CheckPolicy p;
    p.extras.edit().dependsOn = std::move(dependsOn);
    table.append(std::move(c), std::move(p));
  };
  add("a", {"b"});
  add("b", {"a", "nowhere"});
  add("c", {"a"});
  testing::StderrCapture log;
  // The unknown name is logged first, although b lists it after a. Then a keeps its dependency on
  // b, and b loses the one on a, which would close the circle b -> a -> b. The one of c on a is in
  // no circle and stays.
  resolveTableDependencies(table);
  EXPECT_EQ(log.lines(), (Lines{"Check b: dependsOn \"nowhere\" names no check; the check runs without it",
                                "Check b: dependsOn \"a\" makes a cycle (b -> a -> b); the check runs without it"}));
  // Parents are the ids of the checks in the table, not their names or indexes: index 1 is b, so a
  // has the id of b as its single parent.
  EXPECT_EQ(table.policies()[0].extras->parents, std::vector<std::uint64_t>{table.idAt(1)});
  EXPECT_TRUE(table.policies()[1].extras->parents.empty());
  EXPECT_EQ(table.policies()[2].extras->parents, std::vector<std::uint64_t>{table.idAt(0)});
}

TEST(CheckPolicyReader, PoliciesSitBesideRecordsWhoseJsonStaysTheSame) {
  // Two checks alike but for the policy keys, and a file that fails between
  // them: the records encode alike and each policy sits at its record's index.
  testing::ScratchDir dir;
  const std::string plain = "[config]\nname = web\ninterval = 1m\nnotify = mail\n";
  testing::writeFile(dir / "a.ini", plain);
  // An unclosed section, so this file must add neither a record nor a policy. Were a policy added
  // for it alone, the one of c.ini would sit at index 2, beside no record.
  testing::writeFile(dir / "b.ini", "[config\n");
  testing::writeFile(dir / "c.ini",
                     plain + "timeout = 5s\nconfirm = 3\nretryInterval = 10s\nrenotify = 1h\nlabels = team=ops\n");
  std::vector<config> table;
  std::vector<CheckPolicy> policies;
  testing::StderrCapture log;
  loadCheckFiles({dir / "a.ini", dir / "b.ini", dir / "c.ini"}, table, std::nullopt, &policies);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_EQ(policies.size(), 2u);
  // The second file has five more keys, all of them policy keys; if one of them reached the
  // record's JSON, the two texts would differ.
  EXPECT_EQ(encodeRecord(table[0]), encodeRecord(table[1]));
  // Index 0 has the defaults and index 1 the values of c.ini, which shows that the policies were
  // not swapped or shifted by the failed file.
  EXPECT_EQ(policies[0].confirm, 1);
  EXPECT_EQ(policies[0].timeoutSec, 0);
  EXPECT_EQ(policies[1].confirm, 3);
  EXPECT_EQ(policies[1].timeoutSec, 5);
  EXPECT_EQ(policies[1].retryInterval, 10);
  EXPECT_EQ(policies[1].extras->labels, (std::vector<CheckLabel>{{"team", "ops"}}));
  const Lines lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Loaded config file: " + (dir / "a.ini"));
  EXPECT_EQ(lines.back(), "Loaded config file: " + (dir / "c.ini"));  // and no policy line
}

}  // namespace
}  // namespace korvo
