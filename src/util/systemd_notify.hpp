// Tells systemd how the daemon is doing, over the datagram socket that a
// Type=notify service finds in NOTIFY_SOCKET: ready, reloading, stopping, and
// the watchdog's "still alive". Inert when the daemon does not run under
// systemd. Never logs; a message that cannot be sent is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "util/unique_fd.hpp"

namespace korvo {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET (a path, or "@name" for an abstract socket),
  // WATCHDOG_USEC and WATCHDOG_PID. Without NOTIFY_SOCKET nothing is sent.
  static SystemdNotifier fromEnvironment();

  bool active() const { return static_cast<bool>(fd_); }

  // Sends one message ("READY=1", "RELOADING=1", ...). Never blocks.
  void send(std::string_view message) const;

  // How often the watchdog wants to hear from us: half of WATCHDOG_USEC,
  // when it is set and meant for this process; nullopt otherwise.
  std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdogInterval_; }

 private:
  UniqueFd fd_;
  std::optional<std::chrono::microseconds> watchdogInterval_;
};

}  // namespace korvo
