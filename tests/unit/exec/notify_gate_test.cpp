// What a check's dependencies and its flapping rule do to a run's notification: held back with
// the reason's one line and count, or sent with the variables the rule adds; a recovery of a
// told problem always sent; the flapping checks alone looked at for the end of their flapping.
#include "exec/notify_gate.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dependencies.hpp"
#include "exec/exec_test_support.hpp"

namespace korvo {
namespace {

using Lines = std::vector<std::string>;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr RunVerdict kChange{true, false};
constexpr RunVerdict kReminder{false, true};

config check(std::string name) {
  config c;
  c.Name = std::move(name);
  return c;
}

struct Site {
  Site() {
    daemon.configArray.append(check("uplink"));
    CheckPolicy web;
    web.extras.edit().dependsOn = {"uplink"};
    daemon.configArray.append(check("web"), std::move(web));
    CheckPolicy flaky;
    flaky.extras.edit().flap = {3, 60 * kSecond};
    daemon.configArray.append(check("flaky"), std::move(flaky));
    EXPECT_TRUE(applyDependencies(daemon.configArray).empty());
  }
  // The uplink's latest run, or none yet.
  void uplink(std::int32_t status, std::uint64_t runs = 1) {
    daemon.configArray.edit(0).CurrentStatus = status;
    daemon.configArray.editStats(0).runs = runs;
  }
  // web's run from `was` (what its notifiers last saw) to `now`.
  NotifyGate web(std::int32_t was, std::int32_t now, RunVerdict verdict = kChange) {
    daemon.configArray.edit(1).Status = was;
    daemon.configArray.edit(1).CurrentStatus = now;
    NotifyGate g = gateNotification(daemon, 1, was, verdict, 0);
    daemon.configArray.edit(1).Status = now;
    return g;
  }
  const SuppressedCounts* counts(std::size_t i) { return daemon.quiet.countsFor(daemon.configArray.idAt(i)); }

  Daemon daemon = testing::testDaemon();
};

const std::string kHeld = "Notification for check web not sent: depends on uplink, which is not OK";

TEST(NotifyGate, AParentNotOkHoldsProblemsButNeverTheRecoveryOfOneTold) {
  struct Case {
    std::string what;
    std::int32_t uplink;
    std::uint64_t uplinkRuns;
    std::int32_t was, now;
    RunVerdict verdict;
    bool held;
  };
  const std::vector<Case> cases = {
      {"parent OK: sent", 0, 1, 0, 2, kChange, false},
      {"parent failing: a new problem waits", 2, 1, 0, 2, kChange, true},
      {"parent ended by a signal", -1, 1, 0, 2, kChange, true},
      {"parent never ran", 0, 0, 0, 2, kChange, true},
      {"parent failing: a problem told before recovers, sent", 2, 1, 2, 0, kChange, false},
      {"parent failing: one problem to another waits", 2, 1, 2, 1, kChange, true},
      {"parent failing: a reminder waits", 2, 1, 2, 2, kReminder, true},
      {"parent OK: a reminder is sent", 0, 1, 2, 2, kReminder, false},
      {"no change, no reminder: nothing to hold", 2, 1, 0, 0, RunVerdict{}, false},
  };
  for (const Case& c : cases) {
    Site s;
    s.uplink(c.uplink, c.uplinkRuns);
    testing::StderrCapture log;
    const NotifyGate g = s.web(c.was, c.now, c.verdict);
    EXPECT_EQ(g.held, c.held) << c.what;
    EXPECT_TRUE(g.extra.empty()) << c.what;
    EXPECT_EQ(log.lines(), c.held ? Lines{kHeld} : Lines{}) << c.what;
    const SuppressedCounts* n = s.counts(1);
    EXPECT_EQ(n ? n->parent : 0u, c.held ? 1u : 0u) << c.what;
  }
}

TEST(NotifyGate, ARecoveryAfterAHeldProblemGoesByWhatTheNotifiersLastSaw) {
  Site s;
  testing::StderrCapture log;
  s.uplink(0);
  EXPECT_FALSE(s.web(0, 2).held);  // told: 2
  s.uplink(2);
  EXPECT_TRUE(s.web(2, 3).held);   // held: the notifiers still saw 2
  EXPECT_FALSE(s.web(3, 0).held);  // the recovery of the told problem goes out
  s.daemon.quiet.notified(s.daemon.configArray.idAt(1));
  EXPECT_TRUE(s.web(0, 2).held);   // a new problem, never told
  EXPECT_TRUE(s.web(2, 0).held);   // its recovery has nothing to resolve
}

TEST(NotifyGate, AFlappingCheckIsToldOnceThenHeldUntilAQuietWindowEnds) {
  Site s;
  CheckTable& table = s.daemon.configArray;
  testing::DaemonLoop loop(s.daemon);
  const auto flap = [&](std::int64_t at) { return gateNotification(s.daemon, 2, 0, kChange, at * kSecond); };
  testing::StderrCapture log;
  EXPECT_FALSE(flap(0).held);
  EXPECT_FALSE(flap(10).held);
  const NotifyGate started = flap(20);
  EXPECT_FALSE(started.held);
  EXPECT_EQ(started.extra, Lines{"FLAPPING=1"});
  EXPECT_EQ(s.daemon.flapping, std::vector<CheckTable::Id>{table.idAt(2)});
  EXPECT_TRUE(flap(30).held);
  EXPECT_TRUE(gateNotification(s.daemon, 2, 0, kReminder, 31 * kSecond).held);
  EXPECT_EQ(log.lines(), (Lines{"Notification for check flaky not sent: flapping",
                                "Notification for check flaky not sent: flapping"}));
  EXPECT_EQ(s.counts(2)->flapping, 2u);
  // Flapping holds nothing for a release: its end tells the notifiers itself.
  EXPECT_FALSE(s.daemon.quiet.heldBackStatus(table.idAt(2)));

  // Not yet a whole window without a change; then the end, once. The notifiers' run is left
  // to the loop, which this test does not run.
  startFlapEnds(loop.ioc.get_executor(), s.daemon, loop.commands, 89 * kSecond);
  EXPECT_TRUE(table.policies()[2].extras->flapState.flapping);
  EXPECT_EQ(s.daemon.flapping.size(), 1u);
  startFlapEnds(loop.ioc.get_executor(), s.daemon, loop.commands, 90 * kSecond);
  EXPECT_FALSE(table.policies()[2].extras->flapState.flapping);
  EXPECT_TRUE(s.daemon.flapping.empty());
  EXPECT_FALSE(flap(91).held);
  EXPECT_TRUE(flap(92).extra.empty());
}

}  // namespace
}  // namespace korvo
