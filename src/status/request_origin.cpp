// The Host and origin rules of the status service, and the cross-site refusal log.
#include "status/request_origin.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "status/request_head.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Decides from the Host, and for state-changing methods from what a browser reports of the origin,
// whether a request is served. judgeOrigin takes the values RequestHead kept, has ServedHosts
// check the Host and compares the Origin through isOwnOrigin; names are lower-cased by lowerName
// on both sides of each comparison. CrossSiteLog stands apart: it keeps the time of its last line
// and a count between calls to limit how often refusals are logged.
constexpr std::chrono::minutes kReportPeriod{1};

std::string lowerName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  // Only ASCII letters are folded, whatever the locale; other bytes pass through unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "name:port" -> name, "[v6]:port" -> "[v6]"; nothing when the port is not digits.
std::optional<std::string_view> withoutPort(std::string_view host) {
  std::size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 < host.size()) {
      if (host[end + 1] != ':') return std::nullopt;
      colon = end + 1;
    }
  } else {
    colon = host.find(':');
    // A second colon without brackets, as in "::1", leaves it unclear where a port would start, so
    // the value is rejected.
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  }
  if (colon == std::string_view::npos) return host;
  // An empty port passes, since allDigits is true for no characters: "name:" gives "name".
  if (!allDigits(host.substr(colon + 1))) return std::nullopt;
  return host.substr(0, colon);
}

// The origin as its default port leaves it: "http://h:80" -> "http://h".
std::string canonicalOrigin(std::string_view origin) {
  std::string out = lowerName(origin);
  if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
  if (out.starts_with("https://") && out.ends_with(":443")) out.resize(out.size() - 4);
  return out;
}

}  // namespace

void ServedHosts::add(std::string_view name) {
  std::string n = lowerName(name);
  // Names are stored already folded, because serves() folds only the name it looks up.
  if (!n.empty() && std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(std::move(n));
}

bool ServedHosts::serves(std::string_view host) const {
  const std::optional<std::string_view> name = withoutPort(host);
  if (!name || name->empty()) return false;
  boost::system::error_code ec;
  // withoutPort leaves the brackets on, so "[::1]:80" arrives as "[::1]" and the first and last
  // characters are cut before parsing.
  if (name->front() == '[') {
    (void)net::ip::make_address_v6(std::string(name->substr(1, name->size() - 2)), ec);
    return !ec;
  }
  (void)net::ip::make_address_v4(std::string(*name), ec);
  if (!ec) return true;
  const std::string n = lowerName(*name);
  return n == "localhost" || std::find(names_.begin(), names_.end(), n) != names_.end();
}

std::optional<std::string> hostNameProblem(std::string_view entry) {
  std::string_view name = entry;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameChar)) {
    return "\"" + std::string(entry) + "\" is not a host name (write the name alone, without scheme, port or path)";
  }
  return std::nullopt;
}

bool changesState(http::verb method) {
  // A method the library does not recognise is verb::unknown and so counts as changing.
  return method != http::verb::get && method != http::verb::head && method != http::verb::options &&
         method != http::verb::trace;
}

bool isOwnOrigin(std::string_view origin, std::string_view scheme, std::string_view host) {
  // With no Host there is nothing to compare with, so a changing request that has an Origin but no
  // Host is judged cross-site.
  if (host.empty()) return false;
  return canonicalOrigin(origin) == canonicalOrigin(std::string(scheme) + "://" + std::string(host));
}

OriginVerdict judgeOrigin(const RequestHead& request, std::string_view scheme, const ServedHosts& hosts) {
  // An empty Host is what a request for no particular host sends: served as one without.
  if (!request.host.empty() && !hosts.serves(request.host)) return OriginVerdict::MisdirectedHost;
  if (!changesState(request.method)) return OriginVerdict::Served;
  if (request.crossSiteFetch) return OriginVerdict::CrossSite;
  // A missing Origin passes; one that is present must match, so the value "null" is refused.
  if (request.origin && !isOwnOrigin(*request.origin, scheme, request.host)) return OriginVerdict::CrossSite;
  return OriginVerdict::Served;
}

void CrossSiteLog::refused(const net::ip::address& peer, Clock::time_point now) {
  // The minute runs from the last line written, not from the last refusal. With refusals at 0, 10,
  // 20 and 70 seconds, the first is logged, the next two are counted, and the fourth reports 2 + 1
  // = 3.
  if (lastLine_ && now - *lastLine_ < kReportPeriod) {
    ++unreported_;
    return;
  }
  if (unreported_ == 0) {
    logLine("Cross-site HTTP request from " + peer.to_string() +
            " refused; further ones are counted and logged at most once a minute");
  } else {
    logLine("Cross-site HTTP requests refused: " + std::to_string(unreported_ + 1) +
            " since the last report, the latest from " + peer.to_string());
  }
  lastLine_ = now;
  unreported_ = 0;
}

}  // namespace korvo
