// "host:port" texts: the listen address from the configuration, split into its
// host and port with the error lines the service logs, and the Host of a
// request with its port dropped. Pure; nothing here logs or resolves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// Splits "host:port" at the last colon; "[v6]:port" takes the brackets off.
// The error texts name the address: "address ::1:80: too many colons in address".
struct HostPort {
  std::string host;
  std::string port;
  std::optional<std::string> error;
};
HostPort splitHostPort(std::string_view hostport);

// "host:port" -> host; "[v6]:port" -> v6; a host without a port is returned as is.
std::string stripHostPort(std::string_view host);

}  // namespace korvo
