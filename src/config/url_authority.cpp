// Reading "host", "host:port", "[v6]" and "[v6]:port".
#include "config/url_authority.hpp"

namespace korvo {

namespace {

// Five digits at most keep n at 99999 or below, so the sum cannot overflow before the range test.
// "0" and "65536" fail; "00080" passes, and readAuthority then keeps it as written.
bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 0 && n <= 65535;
}

}  // namespace

AuthorityRead readAuthority(std::string_view authority, bool tls) {
  HostPort out;
  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {std::nullopt, "unclosed ["};
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {std::nullopt, "bad host"};
      // "[::1]:" yields a port that is present but empty, so it fails in isPort and does not fall
      // back to the default.
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      // In "::1" the first colon is at 0 and the last at 1; without this test it would split into
      // host ":" and port "1".
      if (authority.find(':') != colon) return {std::nullopt, "an IPv6 address goes in brackets"};
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
  }
  if (out.host.empty()) return {std::nullopt, "no host"};
  if (!port) {
    out.port = tls ? "443" : "80";
  } else {
    if (!isPort(*port)) return {std::nullopt, "bad port \"" + std::string(*port) + "\""};
    out.port = std::string(*port);
  }
  return {std::move(out), {}};
}

}  // namespace korvo
