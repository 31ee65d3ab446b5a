// Whether a request comes from where the service is: its Host names this
// machine (so a page whose name was re-pointed at it by DNS cannot read the
// table), and a browser's request that changes something comes from the
// service's own pages (so a page elsewhere cannot POST through a form). curl
// and scripts send no Origin and no Sec-Fetch-Site, and keep working. Pure,
// apart from the refusal log's lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvo {

class RequestHead;

// The names a request's Host may give besides an IP literal and "localhost":
// the machine's own name, the listen address's name and `hostNames`. Compared
// without case and without a trailing dot.
class ServedHosts {
 public:
  void add(std::string_view name);
  // `host`: a Host field's value, "name", "name:port", "1.2.3.4:port" or "[v6]:port".
  bool serves(std::string_view host) const;

 private:
  std::vector<std::string> names_;
};

// Why a `hostNames` entry can never match a Host (it is not a host name: a
// port, a scheme or a path is written with it), or nothing when it can.
std::optional<std::string> hostNameProblem(std::string_view entry);

// Methods that may change something: all but GET, HEAD, OPTIONS and TRACE
// (HTTP's safe methods), so that a route added later is covered from the start.
bool changesState(boost::beast::http::verb method);

// Whether `origin` ("https://name:8443") is `scheme`://`host`, the host the
// request was sent to; a default port (80, 443) may be written or left out.
bool isOwnOrigin(std::string_view origin, std::string_view scheme, std::string_view host);

enum class OriginVerdict { Served, MisdirectedHost, CrossSite };

// The Host first (any method), then what a browser says of a changing
// request's origin. A request without Host (HTTP/1.0) is served as ever.
OriginVerdict judgeOrigin(const RequestHead& request, std::string_view scheme, const ServedHosts& hosts);

// Logs cross-site refusals: the first at once, later ones at most once a
// minute as a count. A count still owed is given with the next refusal after
// the minute.
class CrossSiteLog {
 public:
  using Clock = std::chrono::steady_clock;
  void refused(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  std::optional<Clock::time_point> lastLine_;
  std::size_t unreported_ = 0;
};

}  // namespace korvo
