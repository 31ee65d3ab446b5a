// The notification protocol of sd_notify(3), spoken directly: one datagram
// per message to an AF_UNIX socket. No library is needed for that, and the
// daemon stays free of libsystemd on every board it is built for.
#include "util/systemd_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvo {

namespace {

// A whole positive decimal number, or nullopt.
std::optional<unsigned long long> positiveNumber(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0) return std::nullopt;
  return n;
}

}  // namespace

SystemdNotifier SystemdNotifier::fromEnvironment() {
  SystemdNotifier n;
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return n;
  const std::size_t len = std::strlen(path);
  sockaddr_un addr{};
  if (len < 2 || len >= sizeof addr.sun_path) return n;

  n.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!n.fd_) return n;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (::connect(n.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    n.fd_.reset();
    return n;
  }

  // WATCHDOG_PID names the process the watchdog is meant for, when set.
  const std::optional<unsigned long long> usec = positiveNumber(std::getenv("WATCHDOG_USEC"));
  const char* pidText = std::getenv("WATCHDOG_PID");
  const std::optional<unsigned long long> pid = positiveNumber(pidText);
  const bool forUs = pidText == nullptr || (pid && *pid == static_cast<unsigned long long>(::getpid()));
  if (usec && forUs) n.watchdogInterval_ = std::chrono::microseconds(*usec / 2);
  return n;
}

void SystemdNotifier::send(std::string_view message) const {
  if (!fd_) return;
  // A full queue or a manager that went away must not stop the daemon.
  (void)::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace korvo
