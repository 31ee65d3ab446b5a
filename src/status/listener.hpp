// The status service's listening socket: turning the configured address and
// port texts into an endpoint, and opening it. Errors come back as the one line
// the service logs, e.g. "listen tcp 127.0.0.1:80: bind: permission denied".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "access/allow_list.hpp"

namespace korvo {

// A port text: a decimal number (optionally signed, as long as it lands in
// 0..65535), a service name from the services database, or "" for port 0.
struct PortLookup {
  std::uint16_t port = 0;
  std::optional<std::string> error;  // "lookup tcp/NAME: unknown port", "address N: invalid port"
};
PortLookup lookupPort(std::string_view service);

struct ListenTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  bool allAddresses = false;  // empty host: every local address, IPv6 and IPv4
  std::optional<std::string> error;
};

// Joins `address` ":" `port` and reads it back: the port after the last colon,
// a bracketed IPv6 literal, an IP literal, or a host name resolved to its first
// IPv4 address (its first address when it has none).
boost::asio::awaitable<ListenTarget> resolveListenAddress(std::string address, std::string port);

// "127.0.0.1:8080", "[::1]:8080", or ":8080" for all addresses.
std::string listenAddressText(const ListenTarget& target);

struct OpenedListener {
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::string addressText;  // the bound address, for error lines
  std::optional<std::string> error;
};

// A close-on-exec listening socket with SO_REUSEADDR. All addresses means a
// dual-stack "::" socket, or 0.0.0.0 when the host has no IPv6.
OpenedListener openListener(const boost::asio::any_io_executor& ex, const ListenTarget& target);

// The clients that reach a socket bound to `bound`: IPv4 ones on an IPv4 (or
// IPv4-mapped) address, both on the dual-stack "::", IPv6 ones elsewhere.
PeerFamilies peerFamiliesFor(const boost::asio::ip::tcp::endpoint& bound);

}  // namespace korvo
