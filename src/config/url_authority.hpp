// The host and port of an http:// or https:// URL's authority, the one reader
// of both URLs the daemon's program takes (the client's KORVO_URL, the push's
// pushUrl). Pure; the caller has taken any userinfo off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo {

struct HostPort {
  std::string host;  // a name or an IP literal, without brackets
  std::string port;  // "80" or "443" when the authority has none
};

// The host and port, or the short reason ("no host", "bad port \"x\"",
// "unclosed [", "bad host", "an IPv6 address goes in brackets").
struct AuthorityRead {
  std::optional<HostPort> value;
  std::string problem;
};
AuthorityRead readAuthority(std::string_view authority, bool tls);

}  // namespace korvo
