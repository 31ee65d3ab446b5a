// Routing of status-service requests: request-target parsing, URL path cleaning
// and pattern matching, with the 301 and 404 decisions. Pure; nothing here logs
// or touches a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The parts of a request target that routing needs.
struct RequestUrl {
  std::string path;      // percent escapes decoded
  std::string rawQuery;  // as sent, without the "?"
  std::string host;      // from an absolute-form target ("http://host/x"); else empty
};

// Parses a request target: origin form ("/a?b"), absolute form ("http://h/a?b"),
// and for CONNECT the authority form ("h:443"). `error` is set for a target that
// cannot name a resource (no leading "/", a malformed escape, a control byte).
struct ParsedTarget {
  RequestUrl url;
  std::optional<std::string> error;
};
ParsedTarget parseRequestTarget(std::string_view method, std::string_view target);

// The canonical form of a URL path: "/" when empty, a leading "/" added, runs of
// "/" collapsed, "." and ".." resolved, and a trailing "/" kept.
std::string cleanPath(std::string_view path);

// A path escaped for a Location header: everything but letters, digits,
// "-_.~$&+,/:;=@" becomes %XX.
std::string escapePath(std::string_view path);

// What routing decided for one request.
struct Route {
  enum class Kind { Handler, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  std::string_view pattern;  // the winning pattern, for Kind::Handler
  std::string location;      // for Kind::Redirect
};

// A table of patterns. A pattern ending in "/" matches every path below it, any
// other only itself; a pattern not beginning with "/" also names a host.
// Patterns are views: the caller keeps their text alive.
class Router {
 public:
  // Fails (returns the reason) for an empty or already registered pattern.
  std::optional<std::string> add(std::string_view pattern);

  // `host` is the request's Host (from the target when it had one, else the
  // header), possibly with a port.
  Route route(std::string_view method, std::string_view host, const RequestUrl& url) const;

 private:
  std::optional<std::string_view> match(std::string_view path) const;
  std::optional<std::string_view> handler(std::string_view host, std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view host, std::string_view path) const;
  bool has(std::string_view pattern) const;

  std::vector<std::string_view> patterns_;
  std::vector<std::string_view> subtrees_;  // patterns ending in "/", longest first
  bool hostPatterns_ = false;
};

}  // namespace korvo
