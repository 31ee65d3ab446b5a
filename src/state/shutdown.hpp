// The shutdown watcher: the first SIGINT, SIGTERM or SIGQUIT saves the state file and ends the
// process with exit code 0 at once, without waiting for running checks.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/check_stats.hpp"
#include "core/check_table.hpp"

namespace korvo {

// Routes SIGINT, SIGTERM, SIGQUIT into an asio::signal_set on `ioc` and starts a coroutine that on
// the first of them calls writeStateFile(table, stats, path), logs a failure with logErr("Unable to
// write data to state file", err) and ends the process with _exit(0). `stopping`, when given, is
// called first (to tell a service manager). The table and the statistics outlive the loop.
// Returns at once.
void installShutdownWatcher(boost::asio::io_context& ioc, const CheckTable& table, DaemonStats& stats,
                            std::string stateFilePath, std::function<void()> stopping = {});

}  // namespace korvo
