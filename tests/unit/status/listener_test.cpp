// Turning the configured address and port into a listening socket, and the
// error lines a failing listener logs.
#include "status/listener.hpp"

#include <fcntl.h>
#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Takes a listen address from text to a bound socket in the steps a listener needs: lookupPort
// reads the port, resolveListenAddress gives a ListenTarget, and openListener binds it. The
// resolve helper drives the coroutine on an io_context of its own; run() has to come before get(),
// since nothing else would complete the future. The target outlives that context and can be opened
// on another. Errors are returned as text in each result, and the tests compare them word for
// word.
ListenTarget resolve(const std::string& address, const std::string& port) {
  net::io_context ioc;
  auto result = net::co_spawn(ioc, resolveListenAddress(address, port), net::use_future);
  ioc.run();
  return result.get();
}

// Text that reads as a whole number, sign and leading zeros allowed, is judged by range: 65535
// passes and 65536 is an invalid port. Anything else is looked up as a service name, so "80x" is
// an unknown port and not a bad number. Empty text gives port 0.
TEST(LookupPort, ReadsNumbersAndRejectsOutOfRange) {
  struct Case {
    const char* text;
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"8080", 8080, nullptr},
      {"+80", 80, nullptr},
      {"00080", 80, nullptr},
      {"65535", 65535, nullptr},
      {"65536", 0, "address 65536: invalid port"},
      {"-1", 0, "address -1: invalid port"},
      {"99999999999999999999", 0, "address 99999999999999999999: invalid port"},
      {"no-such-service-here", 0, "lookup tcp/no-such-service-here: unknown port"},
      {"80x", 0, "lookup tcp/80x: unknown port"},
  };
  for (const Case& c : cases) {
    const PortLookup p = lookupPort(c.text);
    if (c.error) {
      EXPECT_EQ(p.error, c.error) << c.text;
    } else {
      EXPECT_EQ(p.error, std::nullopt) << c.text;
      EXPECT_EQ(p.port, c.port) << c.text;
    }
  }
}

TEST(LookupPort, ReadsServiceNamesFromTheServicesDatabase) {
  const servent* entry = ::getservbyname("http", "tcp");
  // The expected port comes from the machine's own database, so without an "http" entry there is
  // nothing to test.
  if (!entry) GTEST_SKIP() << "no services database on this machine";
  const PortLookup p = lookupPort("http");
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(p.port, 80);
}

TEST(ResolveListenAddress, ReadsHostFormsAndNamesFaults) {
  ListenTarget t = resolve("", "");
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_TRUE(t.allAddresses);
  EXPECT_EQ(t.endpoint.port(), 0);
  // With allAddresses set the host part of the text stays empty, so no wildcard address is
  // printed.
  EXPECT_EQ(listenAddressText(t), ":0");

  t = resolve("127.0.0.1", "8080");
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_FALSE(t.allAddresses);
  EXPECT_EQ(listenAddressText(t), "127.0.0.1:8080");

  // The brackets are accepted on input and put back by listenAddressText, which keeps the port
  // apart from the colons of the address.
  t = resolve("[::1]", "80");
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_EQ(listenAddressText(t), "[::1]:80");

  t = resolve("localhost", "1");
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_EQ(t.endpoint.address().to_string(), "127.0.0.1");  // the first IPv4 address

  // Without brackets the address is joined to the port first, so the error names "::1:8080" and
  // not just the host.
  EXPECT_EQ(resolve("::1", "8080").error, "listen tcp: address ::1:8080: too many colons in address");
  EXPECT_EQ(resolve("127.0.0.1", "70000").error, "listen tcp: address 70000: invalid port");
  EXPECT_EQ(resolve("127.0.0.1", "nosuchport").error, "listen tcp: lookup tcp/nosuchport: unknown port");
  // The top-level name "invalid" is reserved and never exists, so the lookup fails on any network.
  EXPECT_EQ(resolve("no-such-host.invalid", "80").error, "listen tcp: lookup no-such-host.invalid: no such host");
}

TEST(OpenListener, BindsCloseOnExecAndReportsAddressInUse) {
  net::io_context ioc;
  // Port 0 lets the system pick a free port, so the test cannot collide with a service already
  // running.
  const ListenTarget target = resolve("127.0.0.1", "0");
  OpenedListener first = openListener(ioc.get_executor(), target);
  ASSERT_EQ(first.error, std::nullopt);
  ASSERT_TRUE(first.acceptor);
  const int flags = ::fcntl(first.acceptor->native_handle(), F_GETFD);
  // Without this flag a program started by the process would inherit the listening socket and
  // could keep the port in use.
  EXPECT_TRUE(flags & FD_CLOEXEC);
  const std::uint16_t port = first.acceptor->local_endpoint().port();
  ASSERT_NE(port, 0);

  ListenTarget again = target;
  // Asks for the very port that first received. first must stay open until the second attempt, or
  // the bind would succeed.
  again.endpoint.port(port);
  const OpenedListener second = openListener(ioc.get_executor(), again);
  EXPECT_FALSE(second.acceptor);
  EXPECT_EQ(second.error, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(OpenListener, AllAddressesAcceptIpv4Clients) {
  net::io_context ioc;
  OpenedListener l = openListener(ioc.get_executor(), resolve("", "0"));
  ASSERT_EQ(l.error, std::nullopt);
  tcp::socket client(ioc);
  boost::system::error_code ec;
  // No accept is needed and ioc is never run: the system completes the connection from the
  // listening socket's queue.
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), l.acceptor->local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace korvo
