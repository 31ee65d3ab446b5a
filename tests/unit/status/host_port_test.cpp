// Splitting "host:port": the listen address with the error lines it logs, and
// a request's Host without its port.
#include "status/host_port.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Runs splitHostPort and stripHostPort over literal addresses. splitHostPort gives either a host
// and a port or an error line; it removes brackets, and a host with colons must have them, so
// "[::1]:80" gives "::1" and "80" while "::1:8080" is refused. Either part may be empty, and the
// port is not checked, so "http" passes. stripHostPort reports no error and returns text that
// cannot be split as it came.
TEST(SplitHostPort, SplitsAtLastColonAndNamesTheFault) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // Null marks an input that must split; otherwise this is the full error line, and host and
    // port are null and not compared.
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", nullptr},
      {":8080", "", "8080", nullptr},
      {":", "", "", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[::]:", "::", "", nullptr},
      {"::1:8080", nullptr, nullptr, "address ::1:8080: too many colons in address"},
      {"example.org", nullptr, nullptr, "address example.org: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", nullptr, nullptr, "address [::1]:80:81: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const HostPort hp = splitHostPort(c.in);
    if (c.error) {
      EXPECT_EQ(hp.error, c.error) << c.in;
    } else {
      EXPECT_EQ(hp.error, std::nullopt) << c.in;
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

TEST(StripHostPort, DropsPortAndBracketsButKeepsOddHostsWhole) {
  EXPECT_EQ(stripHostPort("example.org:8080"), "example.org");
  EXPECT_EQ(stripHostPort("example.org"), "example.org");
  EXPECT_EQ(stripHostPort("[::1]:8080"), "::1");
  EXPECT_EQ(stripHostPort("::1"), "::1");  // not splittable: unchanged
  EXPECT_EQ(stripHostPort(""), "");
}

}  // namespace
}  // namespace korvo
