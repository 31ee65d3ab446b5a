// Loading the users inside the TLS and users module: which users controlUsers lets act.
#include "access/secure_load.hpp"

#include <map>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "access/users.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

// htpasswd -nbB -C 4 alice 'pass word'
constexpr const char* kHash = "$2y$04$rpMxmeutQeBBbc1IfHJIh.10JY6IaYwZA.TsFrsuN4dtCXkRN6kTy";

// `at` throws for a name missing from the map, so a further user in the test needs an entry here
// as well as a line in the users file.
std::string basic(const std::string& user) {
  // "USER:pass word" in base64, for the four names below.
  static const std::map<std::string, std::string> encoded = {
      {"alice", "YWxpY2U6cGFzcyB3b3Jk"},
      {"bob", "Ym9iOnBhc3Mgd29yZA=="},
      {"carol", "Y2Fyb2w6cGFzcyB3b3Jk"},
      {"reader", "cmVhZGVyOnBhc3Mgd29yZA=="},
  };
  return "Basic " + encoded.at(user);
}

TEST(SecureLoad, ControlUsersIsAListOfNamesByCommasOrBlanks) {
  namespace net = boost::asio;
  testing::ScratchDir dir;
  const std::string users = dir / "users";
  // All four users share one hash, so the same password fits each of them and controlUsers alone
  // can make their verdicts differ.
  testing::writeFile(users, std::string("alice:") + kHash + "\nbob:" + kHash + "\ncarol:" + kHash + "\nreader:" +
                                kHash + "\n");
  // An empty setting lets every user act, while one made of separators alone names nobody. The
  // near misses guard against comparing by prefix: alic begins alice, and reader2 begins with
  // reader.
  const struct {
    std::string controlUsers;
    std::set<std::string> actors;
  } cases[] = {
      {"", {"alice", "bob", "carol", "reader"}},
      {"alice", {"alice"}},
      {" alice,bob\tcarol,, ", {"alice", "bob", "carol"}},
      {"alice bob", {"alice", "bob"}},
      {"alic,reader2", {}},
      {", \t", {}},
  };
  for (const auto& c : cases) {
    ServiceAccess access;
    AccessLoad out;
    ASSERT_TRUE(loadUsersAndTls(AccessSettings{"", users, c.controlUsers, "", "", ""}, access, out)) << out.error.value_or("");
    ASSERT_TRUE(access.users);
    net::io_context ioc;
    for (const std::string user : {"alice", "bob", "carol", "reader"}) {
      std::optional<Authenticator::Verdict> got;
      net::co_spawn(ioc, access.users->check(basic(user), true, net::ip::make_address("127.0.0.1")),
                    [&](std::exception_ptr, Authenticator::Verdict v) { got = v; });
      // Once run() has run out of work the context counts as stopped, and another run() would
      // return at once with `got` still empty.
      ioc.restart();
      ioc.run();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got == Authenticator::Verdict::Allowed, c.actors.contains(user)) << c.controlUsers << " " << user;
    }
  }
}

}  // namespace
}  // namespace korvo
