// Turns the stop signals into one last save of the state file and exit code 0. The signals are
// handled by a coroutine on the loop, never by work in a raw signal handler.
#include "state/shutdown.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

#include "state/state_file.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

net::awaitable<void> watchForShutdown(std::unique_ptr<net::signal_set> signals, const CheckTable& table,
                                      DaemonStats& stats, std::string path, std::function<void()> stopping) {
  // Which of the three signals came makes no difference.
  auto [ec, signo] = co_await signals->async_wait(net::experimental::as_tuple(net::use_awaitable));
  (void)signo;
  if (ec) co_return;  // the loop is being torn down: nobody asked us to stop
  if (stopping) stopping();

  // The save runs synchronously on the loop thread, so it cannot interleave with a save made on a
  // status change, and a second signal arriving now only queues up: nothing reads it, because the
  // process ends right after the save.
  std::optional<std::string> err;
  try {
    err = writeStateFile(table, stats, path);
  } catch (const std::exception& e) {
    err = e.what();
  }
  logErr("Unable to write data to state file", err);
  // At once: running checks are not waited for, and their commands live on in their own groups.
  ::_exit(0);
}

}  // namespace

void installShutdownWatcher(net::io_context& ioc, const CheckTable& table, DaemonStats& stats,
                            std::string stateFilePath, std::function<void()> stopping) {
  // The signals are routed here, before the loop runs, so one that arrives from now on is kept
  // for the watcher instead of ending the process.
  auto signals = std::make_unique<net::signal_set>(ioc, SIGINT, SIGTERM, SIGQUIT);
  net::co_spawn(ioc,
                watchForShutdown(std::move(signals), table, stats, std::move(stateFilePath), std::move(stopping)),
                [](std::exception_ptr e) { logException("Shutdown watcher failed: ", e); });
}

}  // namespace korvo
