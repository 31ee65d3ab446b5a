// Splitting "host:port" texts the way the listen address and a request's Host
// are written, with the error texts the service has always logged.
#include "status/host_port.hpp"

namespace korvo {

HostPort splitHostPort(std::string_view hostport) {
  HostPort out;
  auto fail = [&](std::string_view why) {
    out.error = "address ";
    out.error->append(hostport).append(": ").append(why);
    return out;
  };
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::size_t j = 0;
  std::size_t k = 0;
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      // Either "]" is not followed by a colon, or the colon after it is not the last.
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string stripHostPort(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  HostPort hp = splitHostPort(host);
  if (hp.error) return std::string(host);
  return std::move(hp.host);
}

}  // namespace korvo
