// Request-target parsing, path cleaning and pattern matching for the status
// service. The rules follow the web's usual server mux so that existing clients
// see the same redirects and 404s they always have.
#include "status/router.hpp"

#include <algorithm>

#include "status/host_port.hpp"
#include "status/query.hpp"
#include "util/hex.hpp"

namespace korvo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Splits "scheme:rest". No scheme (an empty first part) when a character that
// cannot be in a scheme comes before the first ":"; a leading ":" is an error.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
  bool error = false;
};
SchemeSplit splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {{}, raw, true};
      return {raw.substr(0, i), raw.substr(i + 1)};
    }
    return {{}, raw};
  }
  return {{}, raw};
}

std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out.push_back('%');
      hex::append(out, b, 2, hex::Case::Upper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Route redirectTo(std::string_view path, std::string_view rawQuery) {
  Route r;
  r.kind = Route::Kind::Redirect;
  r.location = escapePath(path);
  if (!rawQuery.empty()) {
    r.location.push_back('?');
    r.location += hexEscapeNonAscii(rawQuery);
  }
  return r;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

}  // namespace

ParsedTarget parseRequestTarget(std::string_view method, std::string_view target) {
  ParsedTarget out;
  if (target.empty()) {
    out.error = "empty url";
    return out;
  }
  if (hasControlByte(target)) {
    out.error = "invalid control character in URL";
    return out;
  }
  if (target == "*") {
    out.url.path = "*";
    return out;
  }
  // CONNECT names just an authority ("host:443"); read it as the host of a URL.
  const bool justAuthority = method == "CONNECT" && target.front() != '/';
  std::string withScheme;
  std::string_view raw = target;
  if (justAuthority) {
    withScheme = concat("http://", target);
    raw = withScheme;
  }

  const SchemeSplit split = splitScheme(raw);
  if (split.error) {
    out.error = "missing protocol scheme";
    return out;
  }
  std::string_view rest = split.rest;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    // A rootless text after a scheme ("mailto:x") is opaque: it has no path.
    if (!split.scheme.empty()) return out;
    out.error = "invalid URI for request";
    return out;
  }
  if (!split.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    out.url.host = std::string(authority);
  }
  std::optional<std::string> path = percentDecode(rest, false);
  if (!path) {
    out.error = "invalid URL escape";
    return out;
  }
  out.url.path = std::move(*path);
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Work on a rooted copy; every segment is appended after a "/", and ".."
  // removes the last segment but never climbs above the root.
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t r = 0;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isAlpha(c) || isDigit(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      hex::append(out, b, 2, hex::Case::Upper);
    }
  }
  return out;
}

std::optional<std::string> Router::add(std::string_view pattern) {
  if (pattern.empty()) return std::string("invalid pattern");
  if (has(pattern)) return concat("multiple registrations for ", pattern);
  patterns_.push_back(pattern);
  if (pattern.front() != '/') hostPatterns_ = true;
  if (pattern.back() == '/') {
    // Longest first; among equal lengths, the earlier registration first.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](std::string_view s) { return s.size() < pattern.size(); });
    subtrees_.insert(pos, pattern);
  }
  return std::nullopt;
}

bool Router::has(std::string_view pattern) const {
  return std::find(patterns_.begin(), patterns_.end(), pattern) != patterns_.end();
}

std::optional<std::string_view> Router::match(std::string_view path) const {
  for (std::string_view p : patterns_) {
    if (p == path) return p;
  }
  for (std::string_view p : subtrees_) {
    if (path.substr(0, p.size()) == p) return p;
  }
  return std::nullopt;
}

std::optional<std::string_view> Router::handler(std::string_view host, std::string_view path) const {
  // Patterns that name a host take precedence over the plain ones.
  if (hostPatterns_) {
    if (auto p = match(concat(host, path))) return p;
  }
  return match(path);
}

bool Router::shouldRedirectToSlash(std::string_view host, std::string_view path) const {
  const std::string withHost = concat(host, path);
  if (has(path) || has(withHost)) return false;
  if (path.empty()) return false;
  if (has(concat(path, "/")) || has(concat(withHost, "/"))) return path.back() != '/';
  return false;
}

Route Router::route(std::string_view method, std::string_view host, const RequestUrl& url) const {
  std::optional<std::string_view> found;
  if (method == "CONNECT") {
    // CONNECT paths are taken as sent: only the "/tree" -> "/tree/" redirect applies.
    if (shouldRedirectToSlash(url.host, url.path)) return redirectTo(concat(url.path, "/"), url.rawQuery);
    found = handler(host, url.path);
  } else {
    const std::string bareHost = stripHostPort(host);
    const std::string path = cleanPath(url.path);
    if (shouldRedirectToSlash(bareHost, path)) return redirectTo(concat(path, "/"), url.rawQuery);
    if (path != url.path) return redirectTo(path, url.rawQuery);
    found = handler(bareHost, url.path);
  }
  Route r;
  if (found) {
    r.kind = Route::Kind::Handler;
    r.pattern = *found;
  }
  return r;
}

}  // namespace korvo
