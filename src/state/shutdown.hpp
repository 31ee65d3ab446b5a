// The shutdown watcher: the first SIGINT, SIGTERM or SIGQUIT saves the state file and ends the
// process with exit code 0 at once, without waiting for running checks.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

namespace korvo {

// Routes SIGINT, SIGTERM, SIGQUIT into an asio::signal_set on `ioc` and starts a coroutine that on
// the first of them calls writeStateFile(path), logs a failure with logErr("Unable to write data to
// state file", err) and ends the process with _exit(0). Returns at once.
void installShutdownWatcher(boost::asio::io_context& ioc, std::string stateFilePath);

}  // namespace korvo
