// Resolving and opening the status service's listening socket.
#include "status/listener.hpp"

#include <cerrno>
#include <cstdint>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "status/host_port.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

namespace korvo {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Reads a port number the way the address syntax allows it: an optional sign
// and digits; values far out of range saturate instead of overflowing.
// `isNumber` is false when the text holds anything but that.
struct NumberParse {
  std::int64_t value = 0;
  bool isNumber = true;
};
NumberParse parsePortNumber(std::string_view s) {
  NumberParse out;
  bool negative = false;
  // The sign is cut off here and applied after the digits, so "+80" gives 80. An empty text passes
  // through both steps untouched and stays the number 0.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  for (char c : s) {
    if (c < '0' || c > '9') return {0, false};
    // Growth stops once the value has seven digits, so it never exceeds 9,999,999: "99999999999"
    // ends as 9999999, still far above 65535 for the caller's range check to reject. Later
    // characters are still checked, so a long run of digits ending in a letter is not a number.
    if (out.value < 1'000'000) out.value = out.value * 10 + (c - '0');
  }
  if (negative) out.value = -out.value;
  return out;
}

// System errors get the same wording as the errno values in listenError; other categories, such as
// the resolver's, bring their own message.
std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return sysErrorText(ec.value());
  return ec.message();
}

std::string listenError(const std::string& address, std::string_view step, int err) {
  return "listen tcp " + address + ": " + std::string(step) + ": " + sysErrorText(err);
}

// One attempt at a listening socket on `ep`. Returns the failing step and errno.
struct OpenAttempt {
  UniqueFd fd;
  std::string_view step;
  // 0 means the socket is listening. openListener tests this field, so each failing step must set
  // it.
  int err = 0;
};
OpenAttempt tryOpen(const tcp::endpoint& ep, bool dualStack) {
  OpenAttempt a;
  a.fd = UniqueFd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!a.fd) {
    a.step = "socket";
    a.err = errno;
    return a;
  }
  const int one = 1;
  const int zero = 0;
  // Both options have to be set before bind. IPV6_V6ONLY is cleared explicitly because the system
  // default may leave a "::" socket without IPv4 clients; the && skips that call for a single
  // address or an IPv4 socket, where it does not apply.
  if ((dualStack && ::setsockopt(a.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
      ::setsockopt(a.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    a.step = "setsockopt";
    a.err = errno;
    return a;
  }
  if (::bind(a.fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    a.step = "bind";
    a.err = errno;
    return a;
  }
  if (::listen(a.fd.get(), SOMAXCONN) != 0) {
    a.step = "listen";
    a.err = errno;
  }
  return a;
}

}  // namespace

PortLookup lookupPort(std::string_view service) {
  PortLookup out;
  NumberParse n = parsePortNumber(service);
  if (!n.isNumber) {
    // getservbyname is not reentrant; it is only ever called from the loop thread.
    const std::string name(service);
    const servent* entry = ::getservbyname(name.c_str(), "tcp");
    if (!entry) {
      out.error = "lookup tcp/" + name + ": unknown port";
      return out;
    }
    // The services database holds ports in network byte order.
    n.value = ntohs(static_cast<std::uint16_t>(entry->s_port));
  }
  // Negative values were kept as such up to here, so "-1" fails while "-0" passes as 0. Past this
  // check the narrowing cast loses nothing.
  if (n.value < 0 || n.value > 65535) {
    out.error = "address " + std::string(service) + ": invalid port";
    return out;
  }
  out.port = static_cast<std::uint16_t>(n.value);
  return out;
}

net::awaitable<ListenTarget> resolveListenAddress(std::string address, std::string port) {
  ListenTarget out;
  // Joining first lets one splitter judge the whole text: an address "::1" with port "80" becomes
  // "::1:80" and is refused for its colons, while "[::1]" is accepted.
  const std::string joined = address + ":" + port;
  const HostPort hp = splitHostPort(joined);
  if (hp.error) {
    out.error = "listen tcp: " + *hp.error;
    co_return out;
  }
  const PortLookup portLookup = lookupPort(hp.port);
  if (portLookup.error) {
    out.error = "listen tcp: " + *portLookup.error;
    co_return out;
  }
  if (hp.host.empty()) {
    out.allAddresses = true;
    out.endpoint = tcp::endpoint(tcp::v6(), portLookup.port);
    co_return out;
  }
  boost::system::error_code ec;
  // A failure here is no error yet: it only means the host is not an IP literal and has to be
  // looked up.
  const net::ip::address literal = net::ip::make_address(hp.host, ec);
  if (!ec) {
    out.endpoint = tcp::endpoint(literal, portLookup.port);
    co_return out;
  }
  // A host name. The resolver runs getaddrinfo off the loop thread; no flags,
  // so a machine with only loopback interfaces still resolves "localhost".
  tcp::resolver resolver(co_await net::this_coro::executor);
  // The service argument stays empty because the port is already known; it is added to the chosen
  // address below.
  auto [rec, results] = co_await resolver.async_resolve(hp.host, "", tcp::resolver::flags(),
                                                        net::as_tuple(net::use_awaitable));
  if (rec || results.empty()) {
    // Without an error code the result list was empty, which reads the same to the user as an
    // unknown host.
    const std::string why = !rec || rec == net::error::host_not_found || rec == net::error::host_not_found_try_again
                                ? std::string("no such host")
                                : errorText(rec);
    out.error = "listen tcp: lookup " + hp.host + ": " + why;
    co_return out;
  }
  std::optional<net::ip::address> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint().address();
      break;
    }
  }
  // The list was checked for being empty above, so begin() is valid.
  if (!chosen) chosen = results.begin()->endpoint().address();
  out.endpoint = tcp::endpoint(*chosen, portLookup.port);
  co_return out;
}

std::string listenAddressText(const ListenTarget& target) {
  const std::string port = std::to_string(target.endpoint.port());
  if (target.allAddresses) return ":" + port;
  const net::ip::address a = target.endpoint.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

OpenedListener openListener(const net::any_io_executor& ex, const ListenTarget& target) {
  OpenedListener out;
  out.addressText = listenAddressText(target);
  tcp::endpoint ep = target.endpoint;
  OpenAttempt a = tryOpen(ep, target.allAddresses);
  // No IPv6 on this host: all addresses then means all IPv4 addresses.
  if (target.allAddresses && a.err != 0 &&
      (a.step == "socket" || a.step == "setsockopt" || a.err == EADDRNOTAVAIL || a.err == EAFNOSUPPORT)) {
    // `ep` changes along with the socket, since the acceptor must be given the protocol of the
    // descriptor it takes over.
    ep = tcp::endpoint(tcp::v4(), target.endpoint.port());
    a = tryOpen(ep, false);
  }
  if (a.err != 0) {
    out.error = listenError(out.addressText, a.step, a.err);
    return out;
  }
  out.acceptor.emplace(ex);
  boost::system::error_code ec;
  // Until this succeeds the descriptor still belongs to `a.fd`, which is why release() comes only
  // after the error check.
  out.acceptor->assign(ep.protocol(), a.fd.get(), ec);
  if (ec) {
    out.acceptor.reset();
    out.error = "listen tcp " + out.addressText + ": " + errorText(ec);
    return out;
  }
  (void)a.fd.release();  // the acceptor owns the descriptor now
  return out;
}

PeerFamilies peerFamiliesFor(const tcp::endpoint& bound) {
  const net::ip::address a = bound.address();
  if (a.is_v4() || a.to_v6().is_v4_mapped()) return PeerFamilies::IPv4;
  return a.is_unspecified() ? PeerFamilies::Both : PeerFamilies::IPv6;
}

}  // namespace korvo
