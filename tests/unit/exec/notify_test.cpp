// Notification dispatch while the table changes under it: between two notifiers a reload may
// take the record out or move and redefine it, and an overlapping run may change its status.
// Each later notifier must see the record as it is then, or not run at all.
#include "exec/notify.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "exec_test_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::readFile;
using testing::ScratchDir;
using testing::StderrCapture;
using testing::writeFile;

// Each notifier appends its name and what it was told to "record"; the first one then says it
// has started and waits (at most ten seconds) for the test to let it end.
constexpr const char* kRecord =
    "printf '%s [%s][%s][%s][%s]\\n' \"$(basename \"$0\")\" \"$NAME\" \"$STATUS\" \"$DESCRIPTION\" \"$MESSAGE\" "
    ">> \"$(dirname \"$0\")/record\"\n";
constexpr const char* kHoldUntilGo =
    "touch \"$(dirname \"$0\")/started\"\n"
    "i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n";

config web() {
  config c;
  c.Name = "web";
  c.Description = "the web server";
  c.CurrentStatus = 2;
  c.Notify = {"first.sh", "second.sh"};
  return c;
}

// Waits on the loop (at most ten seconds) until `path` exists.
net::awaitable<bool> appears(std::string path) {
  net::steady_timer tick(co_await net::this_coro::executor);
  for (int k = 0; k < 1000 && !std::filesystem::exists(path); ++k) {
    tick.expires_after(10ms);
    co_await tick.async_wait(net::use_awaitable);
  }
  co_return std::filesystem::exists(path);
}

TEST(RunNotifiers, EachNotifierSeesTheRecordAsItIsWhenItStarts) {
  config moved = web();
  moved.Description = "the new web server";
  struct Case {
    const char* label;
    std::function<void(CheckTable&)> between;  // while the first notifier runs
    std::string secondLine;                      // what the second one records; empty: it never ran
  };
  const Case cases[] = {
      {"untouched", [](CheckTable&) {}, "second.sh [web][2][the web server][msg]"},
      {"overlapping run changed the status", [](CheckTable& t) { t.edit(0).CurrentStatus = 0; },
       "second.sh [web][0][the web server][msg]"},
      {"reload moved and redefined it", [&](CheckTable& t) { t.replace({config{}, moved}, {}); },
       "second.sh [web][2][the new web server][msg]"},
      {"reload took it out", [](CheckTable& t) { t.replace({}, {}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    writeFile(dir / "first.sh", std::string("#!/bin/sh\n") + kRecord + kHoldUntilGo, true);
    writeFile(dir / "second.sh", std::string("#!/bin/sh\n") + kRecord, true);
    Daemon daemon = testing::testDaemon();
    daemon.configArray = std::vector<config>{web()};
    StderrCapture log;
    {
      testing::DaemonLoop loop(daemon);
      net::co_spawn(loop.ioc, runNotifiers(daemon, loop.commands, daemon.configArray.idAt(0), 10, dir.path(), "msg"),
                    [](std::exception_ptr e) {
                      if (e) std::rethrow_exception(e);
                    });
      net::co_spawn(
          loop.ioc,
          [&]() -> net::awaitable<void> {
            EXPECT_TRUE(co_await appears(dir / "started"));
            c.between(daemon.configArray);
            writeFile(dir / "go", "");
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      loop.ioc.run();
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    const std::string first = "first.sh [web][2][the web server][msg]\n";
    EXPECT_EQ(readFile(dir / "record"), c.secondLine.empty() ? first : first + c.secondLine + "\n");
    EXPECT_EQ(daemon.stats.notifierRuns, c.secondLine.empty() ? 1u : 2u);
    EXPECT_EQ(daemon.stats.notifierFailures, 0u);
  }
}

}  // namespace
}  // namespace korvo
