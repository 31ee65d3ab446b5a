// The shutdown watcher, run in a forked child: a stop signal saves the table and exits 0 at once.
#include "state/shutdown.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "state/state_file.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;

using korvo::testing::readFile;
using korvo::testing::ScratchDir;

std::vector<config> sampleTable() {
  config c;
  c.Name = "disk";
  c.Output = "DISK OK";
  c.CurrentStatus = 2;
  return {c};
}

// The child's life: a loop with a long-running "check" pending, the watcher, and the signal
// raised from inside the loop. Reaching the end of it means the watcher never ended the process.
void runUntilSignal(const std::string& path, int signo) {
  CheckTable table{sampleTable()};
  DaemonStats stats;
  net::io_context ioc{1};
  installShutdownWatcher(ioc, table, stats, path);
  net::steady_timer longCheck(ioc, std::chrono::hours(1));
  longCheck.async_wait([](auto) {});
  net::post(ioc, [signo] { ::raise(signo); });
  ioc.run_for(std::chrono::seconds(30));
  std::exit(3);
}

TEST(ShutdownWatcher, EachStopSignalSavesTheTableAndExitsZeroAtOnce) {
  ScratchDir dir;
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
    const std::string path = dir / ("state-" + std::to_string(signo));
    // Nothing at all is logged on a successful save.
    EXPECT_EXIT(runUntilSignal(path, signo), ::testing::ExitedWithCode(0), "^$") << signo;
    EXPECT_EQ(readFile(path), encodeTable(sampleTable())) << signo;
  }
}

TEST(ShutdownWatcher, SignalBeforeTheLoopRunsIsKept) {
  ScratchDir dir;
  const std::string path = dir / "state.json";
  EXPECT_EXIT(
      {
        CheckTable table{sampleTable()};
        DaemonStats stats;
        net::io_context ioc{1};
        installShutdownWatcher(ioc, table, stats, path);
        ::raise(SIGTERM);
        ioc.run_for(std::chrono::seconds(30));
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(readFile(path), encodeTable(sampleTable()));
}

TEST(ShutdownWatcher, FailedSaveIsLoggedAndStillExitsZero) {
  ScratchDir dir;
  EXPECT_EXIT(runUntilSignal(dir.path(), SIGTERM), ::testing::ExitedWithCode(0),
              "^[0-9/]{10} [0-9:]{8} Unable to write data to state file: open " + dir.path() +
                  ": is a directory\n$");
}

}  // namespace
}  // namespace korvo
