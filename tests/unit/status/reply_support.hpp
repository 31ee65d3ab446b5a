// Looking at the status service's replies in unit tests: a header's value, the
// bytes of the body as the server sends them, and the check that a route left
// every other reply as it was.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "status/handler.hpp"

namespace korvo::testing {

inline std::string header(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// The shared part, then the reply's own part when it follows.
inline std::string bodyOf(const Reply& r) {
  if (!r.sharedBody) return r.body;
  return *r.sharedBody + (r.ownBodyFollows ? r.body : std::string());
}

// `send(method, target, statusPath, routeOn)` gives the same reply with the
// route on as off, for every status path, method and target named.
template <class Send>
void expectRepliesUnchangedByRoute(Send send, std::initializer_list<const char*> targets) {
  for (const char* statusPath : {"/", "/api", "/api/"}) {
    for (const char* target : targets) {
      for (const char* method : {"GET", "POST", "HEAD"}) {
        const Reply with = send(method, target, statusPath, true);
        const Reply without = send(method, target, statusPath, false);
        EXPECT_EQ(with.status, without.status) << statusPath << " " << method << " " << target;
        EXPECT_EQ(with.headers, without.headers) << statusPath << " " << method << " " << target;
        EXPECT_EQ(bodyOf(with), bodyOf(without)) << statusPath << " " << method << " " << target;
      }
    }
  }
}

}  // namespace korvo::testing
