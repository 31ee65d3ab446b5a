// Check runs and notification dispatch on a one-record table of the test's own
// daemon owner, in a scratch directory: statuses, the log lines, the state file
// at a change, and the notifiers with their variables, in order, under
// failures and limits.
#include "exec/check_run.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/check_policy.hpp"
#include "core/check_table.hpp"
#include "exec/command_runner.hpp"
#include "exec/notify.hpp"
#include "exec_test_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using testing::readFile;
using testing::ScratchDir;
using testing::StderrCapture;
using testing::writeFile;
using Lines = std::vector<std::string>;

// Every notifier made by notifier() appends its name and five variables here.
constexpr const char* recordScript =
    "printf '%s [%s][%s][%s][%s][%s]\\n' \"$(basename \"$0\") $*\" \"$NAME\" \"$STATUS\" \"$HOSTNAME\" "
    "\"$DESCRIPTION\" \"$MESSAGE\" >> \"$(dirname \"$0\")/record\"\n";

// Each test writes shell scripts into a scratch directory, changes settings or the one record in
// the table, calls run() and then compares the log, the record, the counters and the files left
// behind. Real processes are started, so the limits in these tests are real seconds.
class CheckRun : public ::testing::Test {
 protected:
  // The record starts with Status and CurrentStatus at 0, so a plugin that exits 0 is no change
  // and needs no notifier script. Notify already names first.sh, so a test that causes a change
  // should write that script first.
  void SetUp() override {
    std::filesystem::create_directory(dir / "plugins");
    std::filesystem::create_directory(dir / "notifiers");
    settings.pluginsDir = dir / "plugins";
    settings.notifiersDir = dir / "notifiers";
    settings.stateFilePath = dir / "state.json";
    settings.execTimeoutSec = 5;
    config c;
    c.Name = "web";
    c.Plugin = "check.sh";
    c.Hostname = "box";
    c.Description = "the web server";
    c.Notify = {"first.sh"};
    table = std::vector<config>{c};
  }

  // Replaces the script in place, so a test can change what the check does between two runs.
  void plugin(const std::string& body) { writeFile(settings.pluginsDir + "/check.sh", "#!/bin/sh\n" + body, true); }
  // The tail runs after the line has been appended to the record, so a notifier that fails or
  // writes more through its tail has still left its call there.
  void notifier(const std::string& name, const std::string& tail = "") {
    writeFile(settings.notifiersDir + "/" + name, std::string("#!/bin/sh\n") + recordScript + tail, true);
  }
  std::string record() { return readFile(settings.notifiersDir + "/record"); }

  // One check task of `owner` started as the scheduler starts it, with the
  // test's settings; returns the log.
  Lines run(Daemon& owner) {
    // Capture begins before the check is started, because its first log line may be written at
    // once.
    StderrCapture log;
    // The daemon gets a constant copy, so a test's later edits to settings count only from its
    // next run().
    owner.settings = std::make_shared<const Settings>(settings);
    testing::DaemonLoop loop(owner);
    startCheck(loop.ioc.get_executor(), owner, loop.commands, owner.configArray.idAt(0));
    // Returns once no work is left, so the plugin, the state write and the notifiers are finished
    // before the log and files are looked at.
    loop.ioc.run();
    return log.lines();
  }
  Lines run() { return run(daemon); }

  ScratchDir dir;
  Settings settings;
  Daemon daemon = testing::testDaemon();
  // Refers into the daemon above and must stay declared after it, as members are initialised in
  // that order. Assigning to it in SetUp fills the daemon's own table; a test with a second Daemon
  // has to fill that one itself.
  CheckTable& table = daemon.configArray;
};

TEST_F(CheckRun, StatusChangeWritesStateThenLogsThenNotifies) {
  plugin("echo 'disk 91%'; exit 2");
  notifier("first.sh");
  // A copy, since the counters are compared as differences from before the run.
  const DaemonStats daemonBefore = daemon.stats;
  const auto statsBefore = table.statsVersion();
  const auto version = table.version();
  Lines log = run();
  // Counted: the run, its change, the state write and the notifier.
  const CheckStats& stats = table.stats()[0];
  EXPECT_EQ(stats.runs, 1u);
  EXPECT_EQ(stats.statusChanges, 1u);
  EXPECT_EQ(stats.timeouts + stats.failedStarts, 0u);
  EXPECT_GT(stats.durationNs, 0u);
  EXPECT_TRUE(stats.lastRunEndMs);
  EXPECT_NE(table.statsVersion(), statsBefore);
  EXPECT_NE(table.version(), version);
  EXPECT_EQ(daemon.stats.stateWrites, daemonBefore.stateWrites + 1);
  EXPECT_EQ(daemon.stats.notifierRuns, daemonBefore.notifierRuns + 1);
  EXPECT_EQ(daemon.stats.notifierFailures, daemonBefore.notifierFailures);
  EXPECT_EQ(daemon.stats.commandsRunning, 0u);
  EXPECT_EQ(daemon.stats.commandsWaiting, 0u);
  // The change is logged once, and a notifier that succeeds adds no line of its own.
  EXPECT_EQ(log, (Lines{"Running check: web", "Status of check web changed from 0 to 2"}));
  EXPECT_EQ(table.read(0).CurrentStatus, 2);
  EXPECT_EQ(table.read(0).Status, 2);
  EXPECT_EQ(table.read(0).Output, "disk 91%\n");
  // Written before Status took the new value.
  EXPECT_NE(readFile(settings.stateFilePath).find("\"Status\":0,\"CurrentStatus\":2"), std::string::npos);
  // Two spaces follow the name because $* is empty here. MESSAGE keeps the line end of the output,
  // so the closing bracket lands on the next line.
  EXPECT_EQ(record(), "first.sh  [web][2][box][the web server][disk 91%\n]\n");
}

// The exit code is compared with Status, not with CurrentStatus. In the third case CurrentStatus
// is already 2 and the plugin exits 2, yet Status is 0, so the change still counts and the
// notifiers run.
TEST_F(CheckRun, OnlyADifferenceFromStatusCountsAsAChange) {
  struct Case {
    int status;
    int currentStatus;
    int exitCode;
    bool change;
  } cases[] = {
      {0, 0, 0, false},  // a fresh check that is fine
      {2, 2, 2, false},  // the same as last time
      {0, 2, 2, true},   // restored from a file written during a change
      {2, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.currentStatus) + " " +
                 std::to_string(c.exitCode));
    // Files from the case before would make a case without a change look like one with a change.
    std::filesystem::remove(settings.stateFilePath);
    std::filesystem::remove(settings.notifiersDir + "/record");
    table.edit(0).Status = c.status;
    table.edit(0).CurrentStatus = c.currentStatus;
    plugin("exit " + std::to_string(c.exitCode));
    notifier("first.sh");
    Lines log = run();
    EXPECT_EQ(log.size(), c.change ? 2u : 1u);
    EXPECT_EQ(std::filesystem::exists(settings.stateFilePath), c.change);
    EXPECT_EQ(std::filesystem::exists(settings.notifiersDir + "/record"), c.change);
    EXPECT_EQ(table.read(0).Status, c.exitCode);
    EXPECT_EQ(table.read(0).CurrentStatus, c.exitCode);
  }
}

TEST_F(CheckRun, PluginKilledAtTheLimitGivesMinusOneAndNamesItsPath) {
  settings.execTimeoutSec = 1;
  // Set to show that the timeout line names the plugin's path without its arguments.
  table.edit(0).Argument = "--warn 5";
  plugin("echo partial; sleep 30");
  notifier("first.sh");
  Lines log = run();
  EXPECT_EQ(log, (Lines{"Running check: web", "Timeout running check " + settings.pluginsDir + "/check.sh",
                        "Status of check web changed from 0 to -1"}));
  EXPECT_EQ(table.read(0).CurrentStatus, -1);
  EXPECT_EQ(table.read(0).Output, "partial\n");
  EXPECT_EQ(table.stats()[0].runs, 1u);
  EXPECT_EQ(table.stats()[0].timeouts, 1u);
  // The time up to the kill counts as the run's duration: a limit of 1 second gives at least
  // 1,000,000,000 ns.
  EXPECT_GE(table.stats()[0].durationNs, 1'000'000'000u);
  EXPECT_EQ(record(), "first.sh  [web][-1][box][the web server][partial\n]\n");
}

TEST_F(CheckRun, StandardErrorIsLoggedAsWritten) {
  plugin("echo oops >&2");
  Lines log = run();
  // The text's own line end is followed by the log's: an empty line.
  EXPECT_EQ(log, (Lines{"Running check: web", "Check web errored: oops", ""}));
  EXPECT_EQ(table.read(0).Output, "");
  // Text on standard error does not touch the status: the exit code alone gives 0, so no change
  // follows.
  EXPECT_EQ(table.read(0).CurrentStatus, 0);
}

TEST_F(CheckRun, PluginSeesItsArgumentsAndSixVariables) {
  // A daemon started with HOSTNAME in its environment.
  ::setenv("HOSTNAME", "daemon-host", 1);
  // Made while HOSTNAME is set. The variable is gone from the test's own environment before the
  // run, so "daemon-host" could reach the plugin only through what this daemon kept.
  Daemon started = testing::testDaemon();
  ::unsetenv("HOSTNAME");
  config c = table.read(0);
  c.Argument = "'two words' three";
  c.Hostname = "";  // still replaces the daemon's own
  c.WarningThreshold = "80";
  c.CriticalThreshold = "90";
  c.FlowOperator = "downwards";
  started.configArray = std::vector<config>{c};
  // The shell repeats the '%s|' format for each argument, giving nine fields. ${HOSTNAME-unset}
  // prints "unset" only for a missing variable, so the empty last field shows that HOSTNAME was
  // passed and empty.
  plugin("printf '%s|' \"$#\" \"$1\" \"$2\" \"$WARNING_THRESHOLD\" \"$CRITICAL_THRESHOLD\" \"$FLOW_OPERATOR\" "
         "\"$PLUGIN_NAME\" \"$PLUGINSDIR\" \"${HOSTNAME-unset}\"");
  (void)run(started);
  EXPECT_EQ(started.configArray.read(0).Output, "2|two words|three|80|90|downwards|web|" + settings.pluginsDir + "||");
}

TEST_F(CheckRun, RunThatNeverStartedKeepsTheStatusAndEmptiesOutput) {
  // No time at all: the limit is over before the command can start, which is logged like a
  // timeout.
  settings.execTimeoutSec = 0;
  // Both set to 5, a value the script would not give, so a status taken from a run would show. As
  // they are equal, the kept status is no change either, and no notifier is due.
  table.edit(0).Status = 5;
  table.edit(0).CurrentStatus = 5;
  table.edit(0).Output = "old";
  plugin("exit 0");
  Lines log = run();
  EXPECT_EQ(log, (Lines{"Running check: web", "Timeout running check " + settings.pluginsDir + "/check.sh"}));
  EXPECT_EQ(table.read(0).CurrentStatus, 5);
  EXPECT_EQ(table.read(0).Status, 5);
  // The old text goes even though the status stays, so Output does not show the result of an
  // earlier run.
  EXPECT_EQ(table.read(0).Output, "");
}

TEST_F(CheckRun, StartThatFailsForLackOfDescriptorsIsLogged) {
  table.edit(0).Status = 2;
  table.edit(0).CurrentStatus = 2;
  plugin("exit 0");
  StderrCapture log;
  {
    daemon.settings = std::make_shared<const Settings>(settings);
    testing::DaemonLoop loop(daemon);
    // Without this timer the loop would first open its descriptors while none are free, and the
    // failure would come from the loop and not from pipe2 for the plugin.
    net::steady_timer reactor(loop.ioc);  // the loop's own descriptors, made now
    startCheck(loop.ioc.get_executor(), daemon, loop.commands, table.idAt(0));
    // Used in place of loop.ioc.run(), so the check's start is tried with the process out of
    // descriptors.
    ASSERT_TRUE(testing::runWithNoFreeDescriptor(loop.ioc));
  }
  EXPECT_EQ(log.lines(), (Lines{"Running check: web", "Unable to start check web: pipe2: too many open files"}));
  EXPECT_EQ(table.read(0).CurrentStatus, 2);
  EXPECT_EQ(table.stats()[0].failedStarts, 1u);
  // A start that failed is no run: it has its own counter and sets no end time, and the status
  // stays at 2.
  EXPECT_EQ(table.stats()[0].runs, 0u);
  EXPECT_FALSE(table.stats()[0].lastRunEndMs);
}

TEST_F(CheckRun, OutputBeyondTheCapIsCutLoggedAndNotifiedCut) {
  settings.maxOutputBytes = 10;
  // Pads a zero to 100 digits on standard output and to 50 on standard error, so both streams go
  // over the cap of 10 and each gets its own line with its full size.
  plugin("printf '%0100d' 0; printf '%050d' 0 >&2; exit 1");
  notifier("first.sh");
  Lines log = run();
  const std::string kept(10, '0');
  EXPECT_EQ(log, (Lines{"Running check: web", "Check web wrote 100 bytes to standard output; the first 10 are kept",
                        "Check web wrote 50 bytes to standard error; the first 10 are kept",
                        "Check web errored: " + kept, "Status of check web changed from 0 to 1"}));
  EXPECT_EQ(table.read(0).Output, kept);
  EXPECT_EQ(record(), "first.sh  [web][1][box][the web server][" + kept + "]\n");
  // Eleven zeros in a row would mean that the uncut output had reached the state file.
  EXPECT_EQ(readFile(settings.stateFilePath).find(std::string(11, '0')), std::string::npos);
}

TEST_F(CheckRun, MessageTooLongForOneEnvironmentEntryIsCutForTheNotifiers) {
  // Above the 150000 bytes printed, so the output cap cuts nothing and the only limit left is that
  // of an environment entry.
  settings.maxOutputBytes = 200000;
  plugin("head -c 150000 /dev/zero | tr '\\0' x; exit 2");
  // Writes the length of MESSAGE in place of its text, so the record stays small.
  writeFile(settings.notifiersDir + "/first.sh", "#!/bin/sh\nprintf '%s' \"${#MESSAGE}\" > \"$(dirname \"$0\")/record\"\n",
            true);
  Lines log = run();
  EXPECT_EQ(log, (Lines{"Running check: web", "Status of check web changed from 0 to 2"}));
  EXPECT_EQ(table.read(0).Output.size(), 150000u);
  // Linux takes at most 131072 bytes for one environment string, its closing NUL included: 8 for
  // "MESSAGE=", 131063 of text and 1 for the NUL. One byte more and the notifier could not be
  // started at all.
  EXPECT_EQ(record(), "131063");
}

TEST_F(CheckRun, NotifiersRunInOrderAndAFailureDoesNotStopTheNext) {
  // An entry may carry arguments: "now" comes back through $* in the record.
  table.edit(0).Notify = {"first.sh", "second.sh now"};
  plugin("echo down; exit 1");
  // Leaves its line in the record and then fails, so the record shows both calls and their order
  // while the log shows the failure.
  notifier("first.sh", "exit 3\n");
  notifier("second.sh");
  const DaemonStats before = daemon.stats;
  Lines log = run();
  EXPECT_EQ(daemon.stats.notifierRuns, before.notifierRuns + 2);
  EXPECT_EQ(daemon.stats.notifierFailures, before.notifierFailures + 1);
  const std::string first = settings.notifiersDir + "/first.sh";
  EXPECT_EQ(log, (Lines{"Running check: web", "Status of check web changed from 0 to 1", "Command is: " + first,
                        "Unable to launch alert exit status 3"}));
  EXPECT_EQ(record(),
            "first.sh  [web][1][box][the web server][down\n]\n"
            "second.sh now [web][1][box][the web server][down\n]\n");
}

TEST_F(CheckRun, NulInTheOutputFailsEveryNotifier) {
  table.edit(0).Notify = {"first.sh", "second.sh"};
  // Environment strings end at the first NUL, so this output cannot be passed whole as MESSAGE.
  // Both notifiers are refused before they start, each with its own two lines.
  plugin("printf 'a\\000b'; exit 1");
  notifier("first.sh");
  notifier("second.sh");
  Lines log = run();
  const std::string n = settings.notifiersDir;
  EXPECT_EQ(log, (Lines{"Running check: web", "Status of check web changed from 0 to 1", "Command is: " + n + "/first.sh",
                        "Unable to launch alert exec: environment variable contains NUL",
                        "Command is: " + n + "/second.sh",
                        "Unable to launch alert exec: environment variable contains NUL"}));
  // The length is given because a string built from the literal alone would stop after the "a".
  EXPECT_EQ(table.read(0).Output, std::string("a\0b", 3));
  EXPECT_FALSE(std::filesystem::exists(n + "/record"));
}

TEST_F(CheckRun, UnwritableStateFileIsLoggedAndTheRunGoesOn) {
  // The parent directory does not exist, so the write has to fail.
  settings.stateFilePath = dir / "missing/state.json";
  plugin("exit 2");
  notifier("first.sh");
  const DaemonStats before = daemon.stats;
  Lines log = run();
  // Attempts are counted, failed ones included: both counters go up by one.
  EXPECT_EQ(daemon.stats.stateWrites, before.stateWrites + 1);
  EXPECT_EQ(daemon.stats.stateWriteFailures, before.stateWriteFailures + 1);
  ASSERT_EQ(log.size(), 3u);
  // rfind with position 0 tests how the line starts; the reason after the colon is left open. The
  // failure comes before the change line because the state is written first.
  EXPECT_EQ(log[1].rfind("Unable to write data to state file: ", 0), 0u) << log[1];
  EXPECT_EQ(log[2], "Status of check web changed from 0 to 2");
  EXPECT_EQ(table.read(0).Status, 2);
  EXPECT_FALSE(record().empty());
}

TEST_F(CheckRun, NotifierAtItsLimitIsKilledAndLogsThreeLines) {
  // Long enough for the next notifier's shell to start on a busy or emulated host.
  settings.execTimeoutSec = 3;
  table.edit(0).Notify = {"slow.sh", "first.sh"};
  plugin("exit 1");
  writeFile(settings.notifiersDir + "/slow.sh", "#!/bin/sh\nsleep 30\n", true);
  notifier("first.sh");
  Lines log = run();
  const std::string slow = settings.notifiersDir + "/slow.sh";
  // The kill is reported as the way the command ended, and the timeout line follows it.
  EXPECT_EQ(log, (Lines{"Running check: web", "Status of check web changed from 0 to 1", "Command is: " + slow,
                        "Unable to launch alert signal: killed", "Timeout running " + slow}));
  EXPECT_FALSE(record().empty());  // the next notifier got its own full limit
}

TEST_F(CheckRun, EmptyNotifyEntryNamesTheDirectory) {
  // Nothing is added to the directory and its slash, so the command is the directory itself. It
  // fails like any other notifier, and only the start of that line is compared.
  table.edit(0).Notify = {""};
  plugin("exit 1");
  Lines log = run();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "Command is: " + settings.notifiersDir + "/");
  EXPECT_EQ(log[3].rfind("Unable to launch alert exit status ", 0), 0u) << log[3];
}

TEST_F(CheckRun, NotifiersWithoutTimeFailAndReportTheTimeout) {
  // No second.sh is written, yet it gets the same lines as first.sh: with no time left the script
  // is never reached.
  table.edit(0).Notify = {"first.sh", "second.sh"};
  notifier("first.sh");
  StderrCapture log;
  testing::DaemonLoop loop(daemon);
  // Calls runNotifiers directly, without a check run before it. The 0 leaves the notifiers no
  // time, and the first one's timeout does not keep the second from being tried.
  testing::runToEnd(loop.ioc, runNotifiers(daemon, loop.commands, table.idAt(0), 0, settings.notifiersDir, "msg"));
  const std::string n = settings.notifiersDir;
  EXPECT_EQ(log.lines(), (Lines{"Command is: " + n + "/first.sh", "Unable to launch alert context deadline exceeded",
                                "Timeout running " + n + "/first.sh", "Command is: " + n + "/second.sh",
                                "Unable to launch alert context deadline exceeded",
                                "Timeout running " + n + "/second.sh"}));
  EXPECT_FALSE(std::filesystem::exists(n + "/record"));
}

// CurrentStatus follows each run at once, while Status waits for two runs that agree. The first
// exit 2 leaves Status at 0 with no state file and no notifier; the second makes the change, which
// then goes the usual way.
TEST_F(CheckRun, ConfirmingCheckKeepsStatusUntilEnoughRunsAgree) {
  table.editPolicy(0).confirm = 2;
  plugin("echo down; exit 2");
  notifier("first.sh");
  EXPECT_EQ(run(), (Lines{"Running check: web"}));
  EXPECT_EQ(table.read(0).CurrentStatus, 2);
  EXPECT_EQ(table.read(0).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(settings.stateFilePath));
  EXPECT_FALSE(std::filesystem::exists(settings.notifiersDir + "/record"));

  EXPECT_EQ(run(), (Lines{"Running check: web", "Status of check web changed from 0 to 2"}));
  EXPECT_EQ(table.read(0).Status, 2);
  // Written before Status took the change over, as for every change.
  EXPECT_NE(readFile(settings.stateFilePath).find(R"("Status":0,"CurrentStatus":2)"), std::string::npos);
  EXPECT_EQ(record(), "first.sh  [web][2][box][the web server][down\n]\n");
}

TEST_F(CheckRun, ReminderRunsTheNotifiersWithReminderSetAndLogsNothing) {
  // With an interval of 1 ns and the last notification at 0, a reminder is due at the next run.
  table.editPolicy(0).renotifyNs = 1;
  table.editPolicy(0).notifiedAtNs = 0;  // long ago on the monotonic clock
  // Equal to what the plugin will exit with, so the notifiers can run only because of the reminder
  // and no state is written.
  table.edit(0).Status = 2;
  table.edit(0).CurrentStatus = 2;
  plugin("echo still down; exit 2");
  notifier("first.sh", "echo \"reminder=$REMINDER\" >> \"$(dirname \"$0\")/record\"\n");
  EXPECT_EQ(run(), (Lines{"Running check: web"}));
  EXPECT_EQ(record(), "first.sh  [web][2][box][the web server][still down\n]\nreminder=1\n");
  EXPECT_FALSE(std::filesystem::exists(settings.stateFilePath));
}

TEST_F(CheckRun, OwnTimeoutLimitsThePluginButNotTheNotifiers) {
  table.editPolicy(0).timeoutSec = 1;
  settings.execTimeoutSec = 4;
  plugin("sleep 30");
  // Sleeps for 2 seconds, longer than the check's own 1 second and shorter than the general 4.
  // "finished" is written only if the general limit is the one in force.
  notifier("first.sh", "sleep 2; echo finished >> \"$(dirname \"$0\")/record\"\n");
  EXPECT_EQ(run(), (Lines{"Running check: web", "Timeout running check " + settings.pluginsDir + "/check.sh",
                          "Status of check web changed from 0 to -1"}));
  EXPECT_NE(record().find("finished\n"), std::string::npos);
}

// Three passes in which the check falls due, 100 ms apart, on a machine that
// runs one command at a time: the first run starts, the second waits for its
// slot, the third is skipped. Much later a pass with nothing due writes the
// minute's line.
TEST_F(CheckRun, DueRunIsSkippedWhileTheChecksPreviousRunWaitsToStart) {
  // The three passes start at about 0, 100 and 200 ms, all while this first command sleeps and
  // holds the only slot.
  plugin("sleep 0.5; echo ok");
  // A daemon of its own, since the number of commands at once is set when it is made.
  Daemon owner(settings, DescriptorBudget{16, 1}, takeEnvironmentSnapshot(environ));
  owner.configArray = std::vector<config>{table.read(0)};
  CheckTable& t = owner.configArray;
  StderrCapture log;
  {
    testing::DaemonLoop loop(owner);
    const auto ex = loop.ioc.get_executor();
    // The coroutine refers to the owner, the loop and the executor, which all outlive it because
    // loop.ioc.run() below returns only when the work is done.
    net::co_spawn(ex, [&]() -> net::awaitable<void> {
      net::steady_timer timer(ex);
      for (int pass = 0; pass < 3; ++pass) {
        // The times handed in are 0, 1 and 2 seconds, whatever the real clock says, so the skip in
        // the third pass is dated at 2 seconds.
        startDueChecks(ex, owner, loop.commands, {0}, pass * 1'000'000'000LL);
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(net::use_awaitable);
      }
      // One and not two: the skipped run left nothing in the queue.
      EXPECT_EQ(owner.stats.commandsWaiting, 1u);
      // 68 seconds after the skip, more than a minute, with no check due: the pass still has to
      // write the account's line.
      startDueChecks(ex, owner, loop.commands, {}, 70'000'000'000LL);
    }, net::detached);
    loop.ioc.run();
  }
  // The second "Running check" comes before the overload line, though its command cannot start
  // until the first has ended. The line is logged when the run is admitted, not when it gets its
  // slot.
  EXPECT_EQ(log.lines(), (Lines{"Running check: web", "Running check: web",
                                "Overloaded: 1 runs of 1 checks skipped in the last minute; the machine cannot "
                                "run every check on its interval"}));
  EXPECT_EQ(t.stats()[0].runs, 2u);
  EXPECT_EQ(t.stats()[0].runsSkipped, 1u);
  EXPECT_FALSE(t.stats()[0].runWaiting);
  EXPECT_EQ(owner.stats.skipped.total(), 1u);
}

// A run whose command never waits for a start (no time left to run it) ends
// its check's waiting all the same; a mark left behind would skip every later
// run of the check.
TEST_F(CheckRun, RunThatNeverWaitsForItsStartLeavesTheCheckFreeToRun) {
  settings.execTimeoutSec = 0;
  plugin("echo ok");
  daemon.settings = std::make_shared<const Settings>(settings);
  StderrCapture log;
  testing::DaemonLoop loop(daemon);
  for (int pass = 0; pass < 2; ++pass) {
    startDueChecks(loop.ioc.get_executor(), daemon, loop.commands, {0}, 0);
    // Set by the call itself, before the loop has run anything, so a further pass in between would
    // already find the run waiting.
    EXPECT_TRUE(table.stats()[0].runWaiting);
    // An io_context that has run out of work stays stopped, and without the restart the second
    // run() would return at once with the check still waiting.
    loop.ioc.restart();
    loop.ioc.run();
    EXPECT_FALSE(table.stats()[0].runWaiting);
  }
  // Two failed starts and no skip: the second pass was admitted because the first had cleared the
  // mark.
  EXPECT_EQ(table.stats()[0].failedStarts, 2u);
  EXPECT_EQ(table.stats()[0].runsSkipped, 0u);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

TEST_F(CheckRun, QuietCheckLogsAndCountsEachNotificationNotSentAndItsEndTellsWhatWasMissed) {
  // The silence below names this file and not the check, so the check is found through its policy.
  table.editPolicy(0).file = "web.ini";
  notifier("first.sh", "echo \"after=$AFTER_SILENCE reminder=$REMINDER\" >> \"$(dirname \"$0\")/record\"\n");
  const std::int64_t now = wallSeconds();
  // The id and the end are copied out at once, so nothing later depends on this reference staying
  // valid while the store changes.
  const Silence& s = daemon.quiet.addSilence("web.ini", now + 3600, "reboot", "alice", now);
  const std::uint64_t id = s.id;
  const std::string until = rfc3339(s.until);

  plugin("echo down; exit 2");
  EXPECT_EQ(run(), (Lines{"Running check: web", "Status of check web changed from 0 to 2",
                          "Notification for check web not sent: silenced until " + until + " by alice: reboot"}));
  EXPECT_FALSE(std::filesystem::exists(settings.notifiersDir + "/record"));
  EXPECT_EQ(daemon.stats.notifierRuns, 0u);
  EXPECT_EQ(daemon.quiet.countsFor(table.idAt(0))->silenced, 1u);
  EXPECT_EQ(table.read(0).Status, 2);  // recorded as ever

  // An acknowledgement over the silence: reminders are held back in its name.
  daemon.quiet.acknowledge(table.idAt(0), Acknowledgement{"web", "web.ini", 2, "known", "bob", now, std::nullopt});
  // Makes a reminder due, as the status stays at 2 and a plain run would have nothing to tell.
  // With both in force the line names the acknowledgement, and its counter goes up, not the
  // silence's.
  table.editPolicy(0).renotifyNs = 1;
  table.editPolicy(0).notifiedAtNs = 0;
  EXPECT_EQ(run(), (Lines{"Running check: web", "Notification for check web not sent: acknowledged by bob: known"}));
  EXPECT_EQ(daemon.quiet.countsFor(table.idAt(0))->acknowledged, 1u);

  // Both end: the notifiers last ran for 0, the check is at 2, so they run once.
  ASSERT_TRUE(daemon.quiet.removeSilence(id));
  ASSERT_TRUE(daemon.quiet.removeAck(table.idAt(0)));
  {
    StderrCapture log;
    daemon.settings = std::make_shared<const Settings>(settings);
    testing::DaemonLoop loop(daemon);
    // No plugin runs here: the message "down" in the record comes from the output kept from the
    // last run.
    startReleasedNotifiers(loop.ioc.get_executor(), daemon, loop.commands, now);
    loop.ioc.run();
    startReleasedNotifiers(loop.ioc.get_executor(), daemon, loop.commands, now);  // nothing more to tell
    // Needed so that the loop would really run anything the second call had started; a stopped
    // loop would hide a repeated notification.
    loop.ioc.restart();
    loop.ioc.run();
    EXPECT_EQ(log.lines(), Lines{});
  }
  // One entry only, with AFTER_SILENCE set and REMINDER empty, so a notifier can tell this late
  // call from a reminder.
  EXPECT_EQ(record(), "first.sh  [web][2][box][the web server][down\n]\nafter=1 reminder=\n");
}

TEST_F(CheckRun, PerformanceDataIsKeptOnlyOnceARunPrintsSome) {
  // The first run, a change with its notifier, reads every optional part and writes none:
  // a check without them stays as small as it was.
  struct Step {
    const char* body;
    bool holds;
    std::size_t items;
    std::uint64_t skipped;
  };
  // The steps run in order on the same check, so counts carry over. In the third the label "/"
  // appears twice: the first item is kept and the second counted as skipped, which is why the
  // fourth still expects 1.
  const std::vector<Step> steps = {
      {"echo 'disk 91%'; exit 2", false, 0, 0},
      {"echo 'disk 91% | /=91%;80;90'; exit 2", true, 1, 0},
      {"echo 'disk 91% | /=91%;80;90 /=1'; exit 2", true, 1, 1},
      {"echo 'disk 91%'; exit 2", true, 0, 1},  // the latest run's items go, the counts stay
  };
  notifier("first.sh");
  for (const Step& s : steps) {
    plugin(s.body);
    run();
    const CheckStats& stats = table.stats()[0];
    // Tells whether the optional part was ever made. Reading through -> on the lines below must
    // work without it, giving no items and a count of 0 after the first step.
    EXPECT_EQ(stats.perfdata.holds(), s.holds) << s.body;
    EXPECT_EQ(stats.perfdata->latest.items.size(), s.items) << s.body;
    EXPECT_EQ(stats.perfdata->skipped, s.skipped) << s.body;
    EXPECT_EQ(stats.perfdata->seen, s.holds) << s.body;
    EXPECT_FALSE(stats.actionCounts.holds()) << s.body;
    EXPECT_FALSE(table.policies()[0].extras.holds()) << s.body;
    EXPECT_FALSE(table.policies()[0].actions.holds()) << s.body;
  }
  EXPECT_EQ(table.stats()[0].runs, steps.size());
}

// The new status ends the acknowledgement before the notifiers are considered, so the change from
// 2 to 0 is not held back. In the other order the recovery would be logged as not sent.
TEST_F(CheckRun, AcknowledgementEndsAtTheNextChangeWhichIsToldAsUsual) {
  table.editPolicy(0).file = "web.ini";
  table.edit(0).Status = 2;
  table.edit(0).CurrentStatus = 2;
  notifier("first.sh");
  daemon.quiet.acknowledge(table.idAt(0), Acknowledgement{"web", "web.ini", 2, "", "bob", wallSeconds(), std::nullopt});
  plugin("echo back; exit 0");
  EXPECT_EQ(run(), (Lines{"Running check: web", "Status of check web changed from 2 to 0"}));
  EXPECT_TRUE(daemon.quiet.acknowledgements().empty());
  EXPECT_EQ(record(), "first.sh  [web][0][box][the web server][back\n]\n");
}

}  // namespace
}  // namespace korvo
